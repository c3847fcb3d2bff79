// The generated message code keeps the protobuf runtime's debug checks in every build type: text
// fields that are not valid UTF-8 are carried byte for byte but reported under the field's full
// name each time they are written or read, and merging a message into itself is refused with the
// runtime's fatal error (an exception in this build of the runtime).
#include "wire_bytes.hpp"

#include "Pelkif.pb.h"
#include "Vornif.pb.h"

#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include <vector>

namespace {

namespace vi = generated::zpb::vornif;
namespace pk = generated::zpb::pelkif;

std::vector<std::string>* captured = nullptr;

void capture(google::protobuf::LogLevel level, const char*, int, const std::string& message)
{
    if (captured != nullptr && level == google::protobuf::LOGLEVEL_ERROR) {
        captured->push_back(message);
    }
}

class Utf8Check : public testing::Test {
protected:
    void SetUp() override
    {
        captured = &errors_;
        previous_ = google::protobuf::SetLogHandler(&capture);
    }
    void TearDown() override
    {
        google::protobuf::SetLogHandler(previous_);
        captured = nullptr;
    }

    int errorsNaming(const std::string& field) const
    {
        int count = 0;
        for (const auto& e : errors_) {
            count += e.find("'" + field + "'") != std::string::npos ? 1 : 0;
        }
        return count;
    }

    std::vector<std::string> errors_;
    google::protobuf::LogHandler* previous_ = nullptr;
};

const std::string kInvalid = "\xff\xfe ok";

TEST_F(Utf8Check, InvalidTextIsCarriedAndReportedOnWriteAndRead)
{
    vi::BlockArgs block;
    block.set_blockname(kInvalid);
    const std::string bytes = block.SerializeAsString();
    EXPECT_EQ(errorsNaming("generated.zpb.vornif.BlockArgs.blockName"), 1);

    vi::BlockArgs received;
    ASSERT_TRUE(received.ParseFromString(bytes));
    EXPECT_EQ(received.blockname(), kInvalid);
    EXPECT_EQ(errorsNaming("generated.zpb.vornif.BlockArgs.blockName"), 2);
}

TEST_F(Utf8Check, ReportsResultAndPelkifFieldsByFullName)
{
    vi::VornCmds_Ping_Out result;
    result.set_retval(kInvalid);
    vi::VornCmds_Ping_Out receivedResult;
    ASSERT_TRUE(receivedResult.ParseFromString(result.SerializeAsString()));
    EXPECT_EQ(receivedResult.retval(), kInvalid);
    EXPECT_EQ(errorsNaming("generated.zpb.vornif.VornCmds_Ping_Out.retval"), 2);

    pk::PelkException exception;
    exception.set_desc(kInvalid);
    exception.set_code(1);
    pk::PelkException receivedException;
    ASSERT_TRUE(receivedException.ParseFromString(exception.SerializeAsString()));
    EXPECT_EQ(receivedException.desc(), kInvalid);
    EXPECT_EQ(errorsNaming("generated.zpb.pelkif.PelkException.desc"), 2);
}

TEST(SelfMerge, IsRefusedBeforeTheMessageChanges)
{
    vi::BlockArgs block;
    block.set_blockname("b");
    block.add_values(1);
    try {
        block.MergeFrom(block);
        ADD_FAILURE() << "merging a message into itself went through";
    } catch (const google::protobuf::FatalException& e) {
        EXPECT_NE(std::string(e.what()).find("CHECK failed: (&from) != (_this)"), std::string::npos)
            << e.what();
    }
    EXPECT_EQ(block.values_size(), 1);
}

TEST(SelfCopy, LeavesTheMessageUnchanged)
{
    vi::BlockArgs block;
    block.set_blockname("b");
    block.add_values(1);
    block.CopyFrom(block);
    EXPECT_EQ(block.blockname(), "b");
    EXPECT_EQ(block.values_size(), 1);
}

}  // namespace
