#pragma once

// The window's controls for assistive technologies (screen readers, magnifiers, automation tools). Nothing is
// loaded and nothing is recorded until the desktop's accessibility bus says an assistive technology wants them
// (org.a11y.Status on the session bus); then the ATK module is loaded beside the program, and each frame hands it
// the tree of what was drawn. Requests of assistive tools (a click, a new text) are carried out at the start of
// the next frame, on this thread, as the same click or typing would be.
#include "a11y/tree_builder.hpp"
#include "record/item_recorder.hpp"

#include <deque>
#include <functional>
#include <memory>
#include <unordered_set>
#include <utility>

namespace a11y {

class Accessibility {
public:
    // `wake` asks the shell for frames; it is called from other threads.
    explicit Accessibility(std::function<void()> wake);
    ~Accessibility();
    Accessibility(const Accessibility&) = delete;
    Accessibility& operator=(const Accessibility&) = delete;

    // Watches the session bus in the background for an assistive technology asking for the window's controls.
    // Does nothing with NO_AT_BRIDGE=1 or without a session bus. Called once, after the first frame.
    void start_watching();

    // Whether the bus says, as last read, that an assistive technology wants the window's controls.
    bool technology_wanted() const;

    // Before ImGui::NewFrame: carries out the waiting requests and records the frame when the tree is wanted.
    void begin_frame(ImGuiContext* context);
    // After the frame is drawn: hands its tree to the module.
    void end_frame(ImGuiContext* context, const FrameView& view);

    // Wraps a call that may run GTK on this thread (the file dialog): the module's thread is held still meanwhile.
    template <typename Call> auto quiet_during(Call call) {
        return [this, call = std::move(call)](auto&&... arguments) {
            Pause pause(*this);
            return call(std::forward<decltype(arguments)>(arguments)...);
        };
    }

    // Leaves the accessibility bus before the program exits.
    void shutdown();

    // What the watching thread and the module's wake-up share with the frames.
    struct Shared;

private:
    struct Pause {
        explicit Pause(Accessibility& owner);
        ~Pause();
        Bridge* bridge;
    };

    std::shared_ptr<Shared> shared_;
    ItemRecorder recorder_;
    ImGuiContext* attached_ = nullptr;
    std::unordered_set<ImGuiID> drawn_widgets_; // the widgets of the last recorded frame
    PageHistory pages_;
    std::deque<Request> requests_;
};

} // namespace a11y
