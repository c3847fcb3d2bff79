#include <dov/kiv/testing/LogCapture.hpp>

#include <zpb.pb.h>

#include <gtest/gtest.h>

// The zpb runtime routes what libprotobuf reports through log4cplus, where the application's
// configuration applies.
TEST(ProtobufLog, LibraryMessagesGoToTheLoggerNotToStderr) {
    dov::kiv::testing::LogCapture log("qem.kiv.zpb.protobuf");
    testing::internal::CaptureStderr();
    dov::kiv::zpb::rr::ReplyHeader header;
    const bool parsed = header.ParseFromString("");
    const std::string stderrText = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(parsed);
    EXPECT_TRUE(log.contains(log4cplus::ERROR_LOG_LEVEL, "missing required fields: code"));
    EXPECT_EQ(stderrText.find("missing required fields"), std::string::npos) << stderrText;
}
