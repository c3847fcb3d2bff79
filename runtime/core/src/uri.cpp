/*
 * Parses a URI once, at construction, and keeps its parts as separate strings; text that does not
 * parse throws uri_syntax_error.
 */
#include <network/uri.hpp>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace network {

uri::uri(const std::string& text) : m_text(text) {
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed) {
        throw uri_syntax_error("Invalid URI '" + text + "': " + parsed.error().message());
    }
    const boost::urls::url_view& view = *parsed;
    m_scheme = std::string(view.scheme());
    if (view.has_authority()) {
        m_authority = std::string(view.encoded_authority());
        m_host = std::string(view.encoded_host());
        m_port = std::string(view.port());
    }
    m_path = std::string(view.encoded_path());
    // The flag tells "x:/a?", whose query is empty, from "x:/a", which has none: m_query is empty
    // for both.
    m_hasQuery = view.has_query();
    m_query = std::string(view.encoded_query());
    m_hasFragment = view.has_fragment();
    m_fragment = std::string(view.encoded_fragment());
}

} // namespace network
