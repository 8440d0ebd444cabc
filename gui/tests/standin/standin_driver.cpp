// A stand-in for the Vexora driver: a small HTTP server that answers like the real driver, for the tests
// and the benchmark.
//
// Settings, taken like the real driver takes them:
//   config.json in the working directory (keys driver_host, driver_port, mcf_mock; other keys ignored) when it
//   exists, can be read and holds a JSON object; else the environment variables DRIVER_HOST, DRIVER_PORT and
//   MCF_MOCK ("true" or "1" for true); else 127.0.0.1, port 38917, mock false. Port 0 binds an ephemeral port.
//
// Answers:
//   GET /health  200 {"version": "<STANDIN_VERSION or 1.4.2>", "mock": <mock>}
//   GET /check   200 {"status": "Ready"}
//
// Options, through environment variables:
//   STANDIN_HEALTH_STATUS, STANDIN_HEALTH_BODY  status code and raw body of /health instead of the above
//   STANDIN_CHECK_STATUS, STANDIN_CHECK_BODY    status code and raw body of /check instead of the above
//   STANDIN_HEALTH_BODY_FILE  raw body of /health read from this file (for bodies too long for a variable)
//   STANDIN_DELAY_MS     wait this long before answering any request
//   STANDIN_DRIP_MS      send each answer's body one byte at a time, this long before each byte
//   STANDIN_EXIT_CODE    exit at once with this code, before listening
//   STANDIN_KILL_SIGNAL  kill itself at once with this signal number, before listening
//   STANDIN_PORT_FILE    once listening, write the bound port (decimal, then a line feed) to this file
//
// Output: one line when it starts listening and one line per request ("GET /health"), written when the request
// arrives, on standard output, each flushed at once (its standard output is usually a log file). Exits 1 with a message
// on standard error when it cannot bind.

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
// Debian's httplib.h is the declaration half of a compiled library built with these options; the header must
// see the same ones, or Request's layout differs from the library's.
#define CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_ZLIB_SUPPORT
#define CPPHTTPLIB_BROTLI_SUPPORT
#endif
#include <httplib.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

struct Settings {
    std::string host = "127.0.0.1";
    int port = 38917;
    bool mock = false;
};

std::optional<std::string> env(const char* name) {
    if (const char* value = std::getenv(name))
        return std::string(value);
    return std::nullopt;
}

std::optional<long> env_number(const char* name) {
    const auto text = env(name);
    if (!text || text->empty())
        return std::nullopt;
    char* end = nullptr;
    const long value = std::strtol(text->c_str(), &end, 10);
    if (*end != '\0')
        return std::nullopt;
    return value;
}

std::optional<Settings> settings_from_config_file() {
    std::ifstream in("config.json", std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    const auto json = nlohmann::json::parse(text.str(), nullptr, false);
    if (!json.is_object())
        return std::nullopt;
    Settings settings;
    if (auto it = json.find("driver_host"); it != json.end() && it->is_string())
        settings.host = it->get<std::string>();
    if (auto it = json.find("driver_port"); it != json.end() && it->is_number_unsigned() && *it <= 65535u)
        settings.port = it->get<int>();
    if (auto it = json.find("mcf_mock"); it != json.end() && it->is_boolean())
        settings.mock = it->get<bool>();
    return settings;
}

Settings settings_from_environment() {
    Settings settings;
    if (auto host = env("DRIVER_HOST"); host && !host->empty())
        settings.host = *host;
    if (auto port = env_number("DRIVER_PORT"); port && *port >= 0 && *port <= 65535)
        settings.port = static_cast<int>(*port);
    if (auto mock = env("MCF_MOCK"))
        settings.mock = *mock == "true" || *mock == "1";
    return settings;
}

// A fixed answer, or the one the environment asks for.
struct Answer {
    int status = 200;
    std::string body;
};

Answer answer_from_environment(const char* status_name, const char* body_name, std::string default_body) {
    Answer answer{200, std::move(default_body)};
    if (auto status = env_number(status_name))
        answer.status = static_cast<int>(*status);
    if (auto body = env(body_name))
        answer.body = *body;
    return answer;
}

std::optional<std::string> file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

} // namespace

int main() {
    if (auto code = env_number("STANDIN_EXIT_CODE")) {
        say("standin-driver: exiting with code " + std::to_string(*code));
        return static_cast<int>(*code);
    }
    if (auto sig = env_number("STANDIN_KILL_SIGNAL")) {
        say("standin-driver: killing itself with signal " + std::to_string(*sig));
        std::signal(static_cast<int>(*sig), SIG_DFL);
        ::kill(::getpid(), static_cast<int>(*sig));
        return 1; // only reached for a signal whose default is not to end the process
    }

    const Settings settings = settings_from_config_file().value_or(settings_from_environment());
    const std::string version = env("STANDIN_VERSION").value_or("1.4.2");
    Answer health = answer_from_environment("STANDIN_HEALTH_STATUS", "STANDIN_HEALTH_BODY",
                                            nlohmann::json{{"version", version}, {"mock", settings.mock}}.dump());
    if (auto path = env("STANDIN_HEALTH_BODY_FILE")) {
        const auto body = file_text(*path);
        if (!body) {
            std::fprintf(stderr, "standin-driver: cannot read %s\n", path->c_str());
            return 1;
        }
        health.body = *body;
    }
    const Answer check = answer_from_environment("STANDIN_CHECK_STATUS", "STANDIN_CHECK_BODY",
                                                 nlohmann::json{{"status", "Ready"}}.dump());
    const auto delay = std::chrono::milliseconds(env_number("STANDIN_DELAY_MS").value_or(0));
    const auto drip = std::chrono::milliseconds(env_number("STANDIN_DRIP_MS").value_or(0));

    httplib::Server server;
    // httplib's default adds SO_REUSEPORT, which lets a second server share a port that is taken; a driver
    // must fail to start then, as the real one does.
    server.set_socket_options([](socket_t socket) {
        const int yes = 1;
        ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    auto serve = [delay, drip](const Answer& answer) {
        return [delay, drip, answer](const httplib::Request&, httplib::Response& response) {
            if (delay.count() > 0)
                std::this_thread::sleep_for(delay);
            response.status = answer.status;
            if (drip.count() == 0) {
                response.set_content(answer.body, "application/json");
                return;
            }
            response.set_content_provider(answer.body.size(), "application/json",
                                          [drip, body = answer.body](size_t offset, size_t, httplib::DataSink& sink) {
                                              std::this_thread::sleep_for(drip);
                                              return sink.write(body.data() + offset, 1);
                                          });
        };
    };
    server.Get("/health", serve(health));
    server.Get("/check", serve(check));
    // Logged on arrival, so a client that has its answer knows its request is in the log.
    server.set_pre_routing_handler([](const httplib::Request& request, httplib::Response&) {
        say(request.method + " " + request.path);
        return httplib::Server::HandlerResponse::Unhandled;
    });

    int port = settings.port;
    const bool bound =
        port == 0 ? (port = server.bind_to_any_port(settings.host)) > 0 : server.bind_to_port(settings.host, port);
    if (!bound) {
        std::fprintf(stderr, "standin-driver: cannot listen on %s:%d\n", settings.host.c_str(), settings.port);
        return 1;
    }
    say("standin-driver: listening on " + settings.host + ":" + std::to_string(port) +
        (settings.mock ? " (mock)" : ""));
    if (auto port_file = env("STANDIN_PORT_FILE")) {
        // Written aside and renamed, so a reader never sees half a number.
        const std::string partial = *port_file + ".partial";
        std::ofstream(partial) << port << "\n";
        std::error_code ignored;
        std::filesystem::rename(partial, *port_file, ignored);
    }
    return server.listen_after_bind() ? 0 : 1;
}
