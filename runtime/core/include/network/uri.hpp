#pragma once

#include <stdexcept>
#include <string>

namespace network {

// A URI refused by the parser.
class uri_syntax_error : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// An absolute URI (RFC 3986), parsed once at construction. Components absent from the URI
// are empty strings; they are returned as written, without percent-decoding.
class uri {
public:
    explicit uri(const std::string& text);

    const std::string& string() const { return m_text; }
    std::string scheme() const { return m_scheme; }
    std::string authority() const { return m_authority; }
    std::string host() const { return m_host; }
    std::string port() const { return m_port; }
    std::string path() const { return m_path; }
    std::string query() const { return m_query; }
    std::string fragment() const { return m_fragment; }
    bool has_query() const { return m_hasQuery; }
    bool has_fragment() const { return m_hasFragment; }

private:
    std::string m_text;
    std::string m_scheme;
    std::string m_authority;
    std::string m_host;
    std::string m_port;
    std::string m_path;
    std::string m_query;
    std::string m_fragment;
    bool m_hasQuery = false;
    bool m_hasFragment = false;
};

} // namespace network
