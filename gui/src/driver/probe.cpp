#include "driver/driver_status.hpp"
#include "driver/http_library.hpp"

// Only for libcurl's types and constants: its functions are resolved with dlsym.
#include <curl/curl.h>
#include <dlfcn.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>

struct HttpLibrary::Functions {
    decltype(&curl_global_init) global_init;
    decltype(&curl_easy_init) easy_init;
    decltype(&curl_easy_setopt) easy_setopt;
    decltype(&curl_easy_perform) easy_perform;
    decltype(&curl_easy_getinfo) easy_getinfo;
    decltype(&curl_easy_cleanup) easy_cleanup;
};

namespace {

constexpr const char* kCurlLibrary = "libcurl.so.4";
constexpr long request_time_limit_ms = 800;

template <typename Function> bool resolve(void* library, const char* name, Function& function) {
    function = reinterpret_cast<Function>(::dlsym(library, name));
    return function != nullptr;
}

using Curl = HttpLibrary::Functions;

// One easy handle, cleaned up with the library's own function.
class Easy {
public:
    explicit Easy(const Curl& curl) : curl_(curl), handle_(curl.easy_init()) {}
    ~Easy() {
        if (handle_)
            curl_.easy_cleanup(handle_);
    }
    Easy(const Easy&) = delete;
    Easy& operator=(const Easy&) = delete;
    CURL* get() const { return handle_; }

private:
    const Curl& curl_;
    CURL* handle_;
};

size_t append_to_string(char* data, size_t size, size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

struct Answer {
    long status = 0;
    std::string body;
};

// One GET; nothing when it could not be sent or no complete answer came within the time limit.
std::optional<Answer> get(const Curl& curl, CURL* handle, const std::string& url) {
    Answer answer;
    curl.easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl.easy_setopt(handle, CURLOPT_WRITEDATA, &answer.body);
    if (curl.easy_perform(handle) != CURLE_OK)
        return std::nullopt;
    curl.easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &answer.status);
    return answer;
}

void configure(const Curl& curl, CURL* c) {
    curl.easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl.easy_setopt(c, CURLOPT_TIMEOUT_MS, request_time_limit_ms);
    // Timeouts through signals would hit whichever thread is running; the poller is not the main thread.
    curl.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // The driver is on this machine: no proxy from the environment may divert the request.
    curl.easy_setopt(c, CURLOPT_PROXY, "");
    curl.easy_setopt(c, CURLOPT_NOPROXY, "*");
    // Only plain HTTP, whatever a strange host text turns the address into; redirects are not followed.
    curl.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
    curl.easy_setopt(c, CURLOPT_WRITEFUNCTION, append_to_string);
    // One connection per request: on a kept-alive connection the second request of a server that writes its
    // headers and body separately waits for the delayed ACK, about 40 ms of a blocked window on each refresh.
    // A new connection on the local machine costs a fraction of a millisecond.
    curl.easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
}

} // namespace

HttpLibrary HttpLibrary::open(const char* name) {
    HttpLibrary http;
    void* library = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (!library)
        return http;
    auto curl = std::make_shared<Functions>();
    const bool complete = resolve(library, "curl_global_init", curl->global_init) &&
                          resolve(library, "curl_easy_init", curl->easy_init) &&
                          resolve(library, "curl_easy_setopt", curl->easy_setopt) &&
                          resolve(library, "curl_easy_perform", curl->easy_perform) &&
                          resolve(library, "curl_easy_getinfo", curl->easy_getinfo) &&
                          resolve(library, "curl_easy_cleanup", curl->easy_cleanup);
    // The library is never closed: curl keeps global state for the life of the process.
    if (!complete || curl->global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
        return http;
    http.functions_ = std::move(curl);
    return http;
}

const HttpLibrary& HttpLibrary::shared() {
    // A function-local static: opened once, and a second thread arriving meanwhile waits for the first.
    static const HttpLibrary library = open(kCurlLibrary);
    return library;
}

DriverStatus probe_driver(const std::string& host, std::uint16_t port) {
    return probe_driver(host, port, HttpLibrary::shared());
}

DriverStatus probe_driver(const std::string& host, std::uint16_t port, const HttpLibrary& http) {
    if (!http.loaded())
        return {};
    const Curl& curl = *http.functions();
    const std::string base = "http://" + host + ":" + std::to_string(port);
    Easy client(curl);
    if (!client.get())
        return {};
    configure(curl, client.get());

    const auto health = get(curl, client.get(), base + "/health");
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
    if (const auto check = get(curl, client.get(), base + "/check")) {
        const auto answer = nlohmann::json::parse(check->body, nullptr, false);
        if (answer.is_object())
            if (auto it = answer.find("status"); it != answer.end() && it->is_string())
                status.device_ready = it->get_ref<const std::string&>() == "Ready";
    }
    return status;
}
