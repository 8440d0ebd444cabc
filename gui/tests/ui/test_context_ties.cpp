// What an ImGui context is tied to, kept beside it rather than in ImGui's own slots: the recorder of its items and
// its pixels per point. Each tie lasts until the context or the recorder goes away, whichever goes first, and a
// context made afterwards (often at the very address of the old one) starts with none.
#include "imgui_door/imgui_door.hpp"
#include "look/units.hpp"
#include "record/item_recorder.hpp"

#include <gtest/gtest.h>
#include <imgui.h>
#include <memory>

namespace {

// A context of its own, current while it lives, with ImGui's built-in font.
class Context {
public:
    Context() : context_(ImGui::CreateContext()) {
        ImGui::SetCurrentContext(context_);
        ImGuiIO& io = ImGui::GetIO();
        io.DisplaySize = ImVec2(400, 300);
        io.IniFilename = nullptr;
        unsigned char* pixels = nullptr;
        int width = 0, height = 0;
        io.Fonts->GetTexDataAsAlpha8(&pixels, &width, &height);
    }
    ~Context() { ImGui::DestroyContext(context_); }
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    ImGuiContext* get() const { return context_; }
    void make_current() const { ImGui::SetCurrentContext(context_); }

    // One frame with a window and a button named "bouton".
    void frame() const {
        make_current();
        ImGui::NewFrame();
        ImGui::Begin("fenêtre");
        ImGui::Button("bouton");
        ImGui::End();
        ImGui::Render();
    }

private:
    ImGuiContext* context_;
};

} // namespace

TEST(ContextTies, ARecorderAndItsContextEachLeaveTheOtherCleanly) {
    const struct {
        const char* name;
        bool recorder_goes_first;
    } cases[] = {{"the recorder goes first", true}, {"the context goes first", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto recorder = std::make_unique<ItemRecorder>();
        auto context = std::make_unique<Context>();
        recorder->attach(context->get());
        context->frame();
        ASSERT_NE(recorder->widget("bouton"), nullptr) << "the attached recorder saw nothing";
        EXPECT_EQ(imgui_door::item_watch(context->get(), imgui_door::WatchKind::Recorder), recorder.get());

        if (c.recorder_goes_first) {
            recorder.reset();
            EXPECT_EQ(imgui_door::item_watch(context->get(), imgui_door::WatchKind::Recorder), nullptr);
            context->frame(); // the hook no longer reaches the recorder that went away (the sanitizer would say)
        } else {
            context.reset();
            recorder->clear();
            const Context next;
            EXPECT_EQ(imgui_door::item_watch(next.get(), imgui_door::WatchKind::Recorder), nullptr)
                << "a new context took the old one's recorder";
            next.frame();
            EXPECT_TRUE(recorder->items.empty()) << "the recorder saw a context it was never attached to";
        }
    }
}

TEST(ContextTies, EachContextHasItsOwnScaleUntilItIsDestroyed) {
    const float two = 2.f, three = 3.f;
    auto first = std::make_unique<Context>();
    use_pixels_per_point(two);
    const Context second;
    use_pixels_per_point(three);

    first->make_current();
    EXPECT_EQ(pixels_per_point(), 2.f);
    EXPECT_EQ(px(10), 20.f);
    second.make_current();
    EXPECT_EQ(pixels_per_point(), 3.f);

    first.reset();
    const Context third;
    EXPECT_EQ(pixels_per_point(), 1.f) << "a new context took a destroyed one's scale";
    second.make_current();
    EXPECT_EQ(pixels_per_point(), 3.f);
}
