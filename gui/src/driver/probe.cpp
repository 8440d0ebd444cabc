#include "driver/driver_status.hpp"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace {

constexpr long request_time_limit_ms = 800;

// curl_global_init is not thread-safe, and the poller and the refresh button may probe at the same time.
void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

size_t append_to_string(char* data, size_t size, size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

struct Answer {
    long status = 0;
    std::string body;
};

// One GET; nothing when it could not be sent or no complete answer came within the time limit.
std::optional<Answer> get(CURL* curl, const std::string& url) {
    Answer answer;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
    if (curl_easy_perform(curl) != CURLE_OK)
        return std::nullopt;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
    return answer;
}

Easy new_client() {
    Easy curl(curl_easy_init());
    if (!curl)
        return curl;
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, request_time_limit_ms);
    // Timeouts through signals would hit whichever thread is running; the poller is not the main thread.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // The driver is on this machine: no proxy from the environment may divert the request.
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    // Only plain HTTP, whatever a strange host text turns the address into; redirects are not followed.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, append_to_string);
    // One connection per request: on a kept-alive connection the second request of a server that writes its
    // headers and body separately waits for the delayed ACK, about 40 ms of a blocked window on each refresh.
    // A new connection on the local machine costs a fraction of a millisecond.
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    return curl;
}

} // namespace

DriverStatus probe_driver(const std::string& host, std::uint16_t port) {
    init_curl_once();
    const std::string base = "http://" + host + ":" + std::to_string(port);
    Easy curl = new_client();
    if (!curl)
        return {};

    const auto health = get(curl.get(), base + "/health");
    if (!health || health->status < 200 || health->status > 299)
        return {};

    DriverStatus status;
    status.running = true;
    const auto json = nlohmann::json::parse(health->body, nullptr, false);
    if (json.is_discarded())
        return status;
    if (json.is_object()) {
        if (auto it = json.find("version"); it != json.end() && it->is_string())
            status.version = it->get<std::string>();
        if (auto it = json.find("mock"); it != json.end() && it->is_boolean())
            status.mock = it->get<bool>();
    }

    // The device's readiness is read from the body whatever the status code.
    if (const auto check = get(curl.get(), base + "/check")) {
        const auto answer = nlohmann::json::parse(check->body, nullptr, false);
        if (answer.is_object())
            if (auto it = answer.find("status"); it != answer.end() && it->is_string())
                status.device_ready = it->get_ref<const std::string&>() == "Ready";
    }
    return status;
}
