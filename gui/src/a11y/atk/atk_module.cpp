// The accessibility module, loaded by the panel only when an assistive technology asks for the window's controls.
// It runs the ATK bridge on a thread of its own with its own GLib main context: the trees the interface thread
// publishes become ATK objects there, and what assistive tools ask of them goes back as requests.
#include "a11y/atk/atk_objects.hpp"

#include <atk-bridge.h>
#include <atk/atk.h>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <imgui.h>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace a11y {
namespace {

AtkObject* application_root = nullptr;

AtkObject* util_root() {
    return application_root;
}
const gchar* util_toolkit_name() {
    return "Dear ImGui";
}
const gchar* util_toolkit_version() {
    return IMGUI_VERSION;
}

// ATK's utility class gives the bridge the root it publishes (and the application of every object).
void install_util(AtkUtilClass* util) {
    util->get_root = util_root;
    util->get_toolkit_name = util_toolkit_name;
    util->get_toolkit_version = util_toolkit_version;
}

class Module final : public Bridge {
public:
    Module(void (*wake)(void*), void* wake_data) : wake_(wake), wake_data_(wake_data) {}

    // Starts the thread and waits for the bridge to come up; false when it cannot.
    bool start(std::string application_name) {
        thread_ = std::thread([this, name = std::move(application_name)]() mutable { run(std::move(name)); });
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return started_ || stopped_; });
        if (!started_) {
            lock.unlock();
            thread_.join();
            return false;
        }
        return true;
    }

    void publish(Tree tree) override {
        {
            std::lock_guard lock(mutex_);
            if (stopped_)
                return;
            latest_ = std::move(tree);
            if (apply_posted_)
                return;
            apply_posted_ = true;
        }
        post(G_PRIORITY_DEFAULT, [this] {
            std::optional<Tree> tree;
            {
                std::lock_guard lock(mutex_);
                tree = std::move(latest_);
                latest_.reset();
                apply_posted_ = false;
            }
            if (tree)
                objects_->apply(std::move(*tree));
        });
    }

    std::vector<Request> take_requests() override {
        std::lock_guard lock(mutex_);
        return std::exchange(requests_, {});
    }

    // The module's thread waits inside a callback of its own context until resume(): it touches no object meanwhile.
    // GTK, initialised meanwhile by a file dialog, puts its own root into ATK's utility class: the panel's goes
    // back when the thread resumes, before it answers anything.
    void pause() override {
        std::unique_lock lock(mutex_);
        if (stopped_)
            return;
        pause_wanted_ = true;
        post(G_PRIORITY_HIGH, [this] {
            std::unique_lock lock(mutex_);
            parked_ = true;
            changed_.notify_all();
            changed_.wait(lock, [this] { return !pause_wanted_; });
            parked_ = false;
            install_util(static_cast<AtkUtilClass*>(g_type_class_peek(ATK_TYPE_UTIL)));
        });
        changed_.wait(lock, [this] { return parked_ || stopped_; });
    }

    void resume() override {
        std::lock_guard lock(mutex_);
        pause_wanted_ = false;
        changed_.notify_all();
    }

    void shutdown() override {
        std::unique_lock lock(mutex_);
        if (stopped_)
            return;
        post(G_PRIORITY_HIGH, [this] {
            atk_bridge_adaptor_cleanup();
            g_main_loop_quit(loop_);
        });
        if (changed_.wait_for(lock, std::chrono::seconds(1), [this] { return stopped_; })) {
            lock.unlock();
            thread_.join();
        } else {
            thread_.detach(); // the process ends anyway
        }
    }

private:
    // Runs `work` on the module's thread.
    void post(int priority, std::function<void()> work) {
        GSource* source = g_idle_source_new();
        g_source_set_priority(source, priority);
        g_source_set_callback(
            source,
            [](gpointer data) -> gboolean {
                (*static_cast<std::function<void()>*>(data))();
                return G_SOURCE_REMOVE;
            },
            new std::function<void()>(std::move(work)),
            [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
        g_source_attach(source, context_);
        g_source_unref(source);
    }

    void run(std::string application_name) {
        context_ = g_main_context_new();
        g_main_context_push_thread_default(context_);
        loop_ = g_main_loop_new(context_, false);
        // The bridge publishes the root ATK's utility class gives. A toolkit already in charge of ATK (GTK, once
        // initialised by a file dialog) keeps it: two roots cannot share one bridge.
        auto* util = static_cast<AtkUtilClass*>(g_type_class_ref(ATK_TYPE_UTIL));
        bool ready = util->get_root == nullptr;
        if (ready) {
            objects_ = std::make_unique<Objects>(std::move(application_name), [this](Request request) {
                {
                    std::lock_guard lock(mutex_);
                    requests_.push_back(std::move(request));
                }
                wake_(wake_data_);
            });
            application_root = objects_->root();
            install_util(util);
            ready = atk_bridge_adaptor_init(nullptr, nullptr) == 0;
            if (!ready) { // no accessibility bus after all: ATK is left as it was found
                util->get_root = nullptr;
                application_root = nullptr;
            }
        }
        if (ready) // the bridge's connections move from the default main context to this thread's
            atk_bridge_set_event_context(context_);
        {
            std::lock_guard lock(mutex_);
            started_ = ready;
            stopped_ = !ready;
            changed_.notify_all();
        }
        if (!ready)
            return;
        g_main_loop_run(loop_);
        std::lock_guard lock(mutex_);
        stopped_ = true;
        changed_.notify_all();
    }

    void (*wake_)(void*);
    void* wake_data_;
    std::thread thread_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::unique_ptr<Objects> objects_; // used on the module's thread only

    std::mutex mutex_;
    std::condition_variable changed_;
    bool started_ = false, stopped_ = false;
    std::optional<Tree> latest_;
    bool apply_posted_ = false;
    std::vector<Request> requests_;
    bool pause_wanted_ = false, parked_ = false;
};

} // namespace
} // namespace a11y

extern "C" __attribute__((visibility("default"))) a11y::Bridge*
vexora_panel_a11y_start(const char* application_name, void (*wake)(void*), void* wake_data) {
    auto module = std::make_unique<a11y::Module>(wake, wake_data);
    if (!module->start(application_name ? application_name : ""))
        return nullptr;
    return module.release();
}
