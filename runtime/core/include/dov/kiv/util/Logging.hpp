#pragma once

namespace dov::kiv::util {

// Name of the environment variable that may name a log4cplus properties file for an
// application that configures no logging of its own.
inline constexpr const char* LOGGING_PROPERTIES_VARIABLE = "KIV_LOG4CPLUS_PROPERTIES";

// Gives log4cplus a configuration when the application has set up no appender on any
// logger: the properties file that KIV_LOG4CPLUS_PROPERTIES names, or else warnings and errors
// on the standard error stream, one line each. The runtime calls it when the application
// first reaches it; only the first call in the process does anything.
void configureLoggingOnce();

} // namespace dov::kiv::util
