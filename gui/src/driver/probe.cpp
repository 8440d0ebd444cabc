#include "driver/probe.hpp"
#include "driver/http_get.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace {

constexpr auto request_time_limit = std::chrono::milliseconds(800);
// A driver's answers are a few dozen bytes: a longer body is not an answer, and is not read further.
constexpr std::size_t body_limit = 64 * 1024;
// Containers nested deeper than this make a body count as not JSON.
constexpr int json_depth_limit = 16;

// The body as JSON; nothing when it is not JSON or nests too deep. Values past the depth limit are not even
// built: the callback drops them as they are read.
std::optional<nlohmann::json> read_json(const std::string& body) {
    using Event = nlohmann::json::parse_event_t;
    bool too_deep = false;
    auto json = nlohmann::json::parse(
        body,
        [&too_deep](int depth, Event event, nlohmann::json&) {
            if ((event == Event::object_start || event == Event::array_start) && depth >= json_depth_limit)
                too_deep = true;
            return !too_deep;
        },
        false);
    if (too_deep || json.is_discarded())
        return std::nullopt;
    return json;
}

// The host as it stands in "http://{host}:{port}": an IPv6 address in brackets, or a name or IPv4 address.
// Nothing when no URL could hold it there.
std::optional<std::string> url_host(const std::string& host) {
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        const std::string address = host.substr(1, host.size() - 2);
        if (address.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos)
            return std::nullopt;
        return address;
    }
    if (host.empty())
        return std::nullopt;
    for (const unsigned char c : host)
        if (c <= ' ' || c == 0x7f || std::string_view(":/?#[]@\\").find(static_cast<char>(c)) != std::string_view::npos)
            return std::nullopt;
    return host;
}

} // namespace

DriverStatus probe_driver(const std::string& host, std::uint16_t port) {
    const auto address = url_host(host);
    if (!address)
        return {};
    const auto health = http_get(*address, port, "/health", request_time_limit, body_limit);
    if (!health || health->status < 200 || health->status > 299)
        return {};

    DriverStatus status;
    status.running = true;
    const auto json = read_json(health->body);
    if (!json)
        return status;
    if (json->is_object()) {
        if (auto it = json->find("version"); it != json->end() && it->is_string())
            status.version = it->get<std::string>();
        if (auto it = json->find("mock"); it != json->end() && it->is_boolean())
            status.mock = it->get<bool>();
    }

    // The device's readiness is read from the body whatever the status code.
    if (const auto check = http_get(*address, port, "/check", request_time_limit, body_limit)) {
        const auto answer = read_json(check->body);
        if (answer && answer->is_object())
            if (auto it = answer->find("status"); it != answer->end() && it->is_string())
                status.device_ready = it->get_ref<const std::string&>() == "Ready";
    }
    return status;
}
