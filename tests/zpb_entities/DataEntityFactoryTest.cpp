// Data entities reached the way applications reach them: through the runtime, by traits.
#include <VornifZpbImpl.hpp>

#include <dov/kiv/QemFactory.hpp>

#include <gtest/gtest.h>

#include <memory>

namespace {

constexpr const char* uri = "zpb.ps://127.0.0.1:5555/Vorn/Status";

TEST(DataEntityFactory, CreatesAVornifEntityByItsTraitsOnAZpbInstance) {
    dov::kiv::QemFactory factory;
    std::unique_ptr<vornif::VornStatusTel> entity = factory.createDataEntity<vornif::VornStatusTel>(uri);
    ASSERT_NE(dynamic_cast<vornif::zpb::VornStatusTelImpl*>(entity.get()), nullptr);
    EXPECT_TRUE(entity->getTel_guiding());
    EXPECT_TRUE(entity->getGp_centering());
    EXPECT_TRUE(entity->getM1_offload());
    EXPECT_TRUE(entity->getAo());

    std::unique_ptr<vornif::BlockArgs> block = factory.createDataEntity<vornif::BlockArgs>(uri);
    ASSERT_NE(dynamic_cast<vornif::zpb::BlockArgsImpl*>(block.get()), nullptr);
    std::unique_ptr<vornif::BlockArgs> other = factory.createDataEntity<vornif::BlockArgs>(uri);
    block->setBlockName("first");
    EXPECT_EQ(other->getBlockName(), "");
}

} // namespace
