/*
 * Checks that a three-frame ZeroMQ message passes from a dealer to a router over loopback TCP.
 */
#include <gtest/gtest.h>
#include <zmq.hpp>
#include <zmq_addon.hpp>

TEST(Zmq, MultipartMessageCrossesLoopback)
{
    zmq::context_t context;
    zmq::socket_t router(context, zmq::socket_type::router);
    // The wildcard lets the system pick a free port, so the real endpoint is read back before
    // connecting.
    router.bind("tcp://127.0.0.1:*");
    const std::string endpoint = router.get(zmq::sockopt::last_endpoint);

    zmq::socket_t dealer(context, zmq::socket_type::dealer);
    // With no linger, a failed assertion cannot leave the context waiting on unsent frames.
    dealer.set(zmq::sockopt::linger, 0);
    router.set(zmq::sockopt::linger, 0);
    dealer.connect(endpoint);

    std::array<zmq::const_buffer, 3> frames = {zmq::str_buffer("topic"), zmq::str_buffer("header"),
                                               zmq::str_buffer("payload")};
    ASSERT_TRUE(zmq::send_multipart(dealer, frames));

    // A lost message fails the test after five seconds instead of blocking it.
    router.set(zmq::sockopt::rcvtimeo, 5000);
    std::vector<zmq::message_t> received;
    ASSERT_TRUE(zmq::recv_multipart(router, std::back_inserter(received)));
    ASSERT_EQ(received.size(), 4u);  // the dealer's identity, then its three frames
    EXPECT_EQ(received[1].to_string(), "topic");
    EXPECT_EQ(received[3].to_string(), "payload");
}
