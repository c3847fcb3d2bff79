// A close from a callback while more samples wait in the same run (CloseInRun.hpp), on the
// queued zpb subscriber over the fake runtime: the messages wait in the subscription socket
// together and one readable event hands them to the subscriber, as the runtime's poller does.

#include "FakeRuntimeFixture.hpp"

#include <CloseInRun.hpp>
#include <EventFilters.hpp>

#include <chrono>
#include <functional>
#include <memory>

namespace zpbsubscribertest {
namespace {

using dov::kiv::testing::FakeZpbKiv;
using dov::kiv::ps::InstanceEvent;
using dov::kiv::ps::InstanceState;

class QueuedScene {
public:
    using Type = zpbsubscribertest::Type;

    QueuedScene()
        : queued(std::make_shared<Queued>(URI, dov::kiv::Kiv::PsQosList{}, dov::kiv::Kiv::Properties{}, runtime)) {
        queued->init();
        registration = runtime->lastRegistration();
    }

    dov::kiv::ps::Subscriber<Type>& subscriber() { return *queued; }

    void queue(int count) {
        for (int i = 0; i < count; ++i) {
            send(*registration.peer, validMessage());
        }
        ASSERT_TRUE(hasInput(*registration.socket, std::chrono::milliseconds(200)));
    }

    // One readable event takes every message waiting: one run. A poll then finds them queued.
    void deliver(vorn_test::RunKind kind, const std::function<bool()>&) {
        pump(*runtime, registration);
        if (kind == vorn_test::RunKind::Poll) {
            queued->poll(0, std::chrono::milliseconds(0));
        }
    }

    // A keyless topic: its first sample makes the instance, the others update it.
    dov::kiv::ps::DataEventFilter<Type> first() const {
        return vorn_test::filterOf<Type>(InstanceState::ANY, {InstanceEvent::NEW_INSTANCE});
    }
    dov::kiv::ps::DataEventFilter<Type> rest() const {
        return vorn_test::filterOf<Type>(InstanceState::ANY, {InstanceEvent::UPDATE});
    }

private:
    std::shared_ptr<FakeZpbKiv> runtime = std::make_shared<FakeZpbKiv>();
    std::shared_ptr<Queued> queued;
    FakeZpbKiv::Registration registration;
};

class QueuedSubscriberCloseInRun : public ::testing::TestWithParam<vorn_test::CloseInRunCase> {};

TEST_P(QueuedSubscriberCloseInRun, NoCallbackStartsAfterTheCloseReturned) {
    QueuedScene scene;
    vorn_test::expectNoCallbackAfterCloseInRun(scene, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Cases, QueuedSubscriberCloseInRun, ::testing::ValuesIn(vorn_test::CLOSE_IN_RUN_CASES),
                         vorn_test::closeInRunName);

} // namespace
} // namespace zpbsubscribertest
