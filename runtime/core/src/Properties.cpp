/*
 * Reads typed values out of a property map, with the caller's default for an absent key. The two
 * readers differ on a malformed value: the long one logs a warning and returns the default, the
 * bool one throws KivException.
 */
#include <dov/kiv/util/Properties.hpp>

#include <dov/kiv/KivException.hpp>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace dov::kiv::util {

long getLongProperty(const Kiv::Properties& properties, const std::string& key, long defaultValue) {
    const auto found = properties.find(key);
    if (found == properties.end()) {
        return defaultValue;
    }
    const std::string& text = found->second;
    // strtol sets errno on overflow but does not clear it on success, so a stale ERANGE would
    // reject a good value.
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    // The whole text must be consumed: "12ms" stops at the m and is refused, while " 12" passes
    // because strtol skips leading blanks.
    if (text.empty() || end != text.c_str() + text.size() || errno == ERANGE) {
        // Read in entity constructors: a bad value must not leave one half built.
        // Never destroyed: an entity may be made while the exit handlers run.
        static const auto* const logger = new log4cplus::Logger(log4cplus::Logger::getInstance("qem.kiv.common"));
        LOG4CPLUS_WARN(*logger, "Property " << key << " is not a whole number: '" << text << "'; using "
                                           << defaultValue);
        return defaultValue;
    }
    return value;
}

bool getKivBoolProperty(const Kiv::Properties& properties, const std::string& key, bool defaultValue) {
    const auto found = properties.find(key);
    if (found == properties.end()) {
        return defaultValue;
    }
    std::string text = found->second;
    // Case is ignored, so "TRUE" and "On" pass; the unsigned char parameter keeps tolower defined
    // for bytes above 127.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    if (text == "true" || text == "1" || text == "yes" || text == "on") {
        return true;
    }
    if (text == "false" || text == "0" || text == "no" || text == "off") {
        return false;
    }
    throw KivException("Property " + key + " is not a boolean: '" + found->second + "'");
}

} // namespace dov::kiv::util
