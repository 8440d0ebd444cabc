#include "app/control_panel.hpp"

#include "app/driver_actions.hpp"
#include "fonts/fonts.hpp"
#include "imgui_door/imgui_door.hpp"
#include "look/theme.hpp"
#include "look/widgets.hpp"
#include "pages/pages.hpp"
#include "platform/files.hpp"
#include "platform/system_text.hpp"
#include "platform/user_paths.hpp"
#include "record/item_recorder.hpp"
#include "record/tab_order.hpp"

#include <cmath>
#include <imgui.h>

namespace {

// The whole window is one borderless root window; the bars and the central area are child windows placed by
// the shell. Children "flattened" for navigation: Tab goes from the top bar's tabs through the page and the
// message bar as through one list.
constexpr ImGuiWindowFlags kRootFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                        ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus |
                                        ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_NoBackground;
constexpr ImGuiWindowFlags kAreaFlags =
    ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_NavFlattened;

struct Margins { // in points
    float left, right, top, bottom;
};

// Which edge of a bar faces the central area: the toolkit's separator line is drawn along it.
enum class InnerEdge { None, Bottom, Top };

struct AreaLook {
    Margins margins;
    ImU32 fill;
    ImU32 border; // a 1-point frame; 0 for none
    InnerEdge inner_edge = InnerEdge::None;
};

// Draws one pixel-exact row or column: SDL's software rasteriser spreads a stroked line over two pixels.
void fill_row(ImDrawList* draw_list, ImVec2 min, ImVec2 max, ImU32 colour) {
    draw_list->AddRectFilled(min, max, colour);
}

// A bar or area of the window at a fixed place: its fill, its 1-point frame and the separator line on its inner
// edge, then its content inside the margins. ImGui's padding is symmetric: the left and top margins place the
// content; the heights are computed from the rows, so right and bottom follow.
void begin_area(const char* id, ImVec2 pos, ImVec2 size, const AreaLook& look) {
    ImGui::SetCursorPos(pos);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, px(ImVec2(look.margins.left, look.margins.top)));
    ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, 0.f);
    ImGui::PushStyleVar(ImGuiStyleVar_ChildBorderSize, 0.f);
    ImGui::PushStyleColor(ImGuiCol_ChildBg, look.fill);
    ImGui::BeginChild(id, size, ImGuiChildFlags_AlwaysUseWindowPadding, kAreaFlags);
    ImGui::PopStyleColor();
    ImGui::PopStyleVar(3);

    ImDrawList* draw_list = ImGui::GetWindowDrawList();
    const ImVec2 min = ImGui::GetWindowPos();
    const ImVec2 max(min.x + ImGui::GetWindowWidth(), min.y + ImGui::GetWindowHeight());
    draw_list->PushClipRect(min, max, false);
    const float line = px(1);
    if (look.border & IM_COL32_A_MASK) {
        fill_row(draw_list, min, ImVec2(max.x, min.y + line), look.border);
        fill_row(draw_list, ImVec2(min.x, max.y - line), max, look.border);
        fill_row(draw_list, min, ImVec2(min.x + line, max.y), look.border);
        fill_row(draw_list, ImVec2(max.x - line, min.y), max, look.border);
    }
    const ImU32 separator = ImGui::GetColorU32(ImGuiCol_Separator);
    if (look.inner_edge == InnerEdge::Bottom)
        fill_row(draw_list, ImVec2(min.x, max.y - line), max, separator);
    else if (look.inner_edge == InnerEdge::Top)
        fill_row(draw_list, min, ImVec2(max.x, min.y + line), separator);
    draw_list->PopClipRect();
}

void end_area() {
    ImGui::EndChild();
}

// Places the next item of a row so that an item `height` tall is centred on the row (all in pixels).
void centre_in_row(float row_top, float row_height, float height) {
    ImGui::SetCursorPosY(row_top + (row_height - height) * 0.5f);
}

constexpr Margins kTopBarMargins{16, 16, 8, 0};
constexpr float kTopRow = 15.f; // the brand's size: the tallest item of the row
constexpr Margins kFooterMargins{16, 16, 5, 5};
constexpr float kFooterRow = 11.f;
constexpr Margins kMessageMargins{16, 16, 8, 8};
constexpr float kMessageRow = 14.f; // the "×" button: the least height of the row
constexpr float kMessageTextSize = 12.5f;
constexpr float kDismissSize = 14.f;
constexpr const char* kDismissLabel = "×##dismiss_message";
constexpr const char* kAllowLabel = "Autoriser son lancement##allow_program";
constexpr float kAllowTextSize = 12.5f;

const char* const kTabLabels[] = {"📊 Tableau de bord", "⚙️ Paramètres", "🔧 Service"};

float top_bar_height() {
    return px(kTopBarMargins.top + kTopRow + kTopBarMargins.bottom);
}

void draw_top_bar(ControlPanel& panel, float width) {
    begin_area("##top_bar", ImVec2(0, 0), ImVec2(width, top_bar_height()),
               {kTopBarMargins, colour::white, colour::border, InnerEdge::Bottom});
    record_section(ItemSection::TopBar);
    const float spacing = ImGui::GetStyle().ItemSpacing.x;
    const float top = px(kTopBarMargins.top);
    const float row = px(kTopRow);

    centre_in_row(top, row, px(15.f));
    label("⬡  Vexora", 15.f, colour::accent);

    // 20 points of space, then the vertical separator (6 points wide, its line in the middle), then 4 points.
    ImGui::SameLine(0, spacing + px(20) + spacing);
    ImGui::SetCursorPosY(top);
    const ImVec2 separator(std::floor(ImGui::GetCursorScreenPos().x), ImGui::GetCursorScreenPos().y);
    ImGui::Dummy(ImVec2(px(6), row));
    ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(separator.x + px(3), separator.y),
                                              ImVec2(separator.x + px(4), separator.y + row),
                                              ImGui::GetColorU32(ImGuiCol_Separator));
    ImGui::SameLine(0, spacing + px(4) + spacing);

    // No vertical item spacing around the tabs: ImGui widens a selectable's highlight by half of it, which the
    // bar's bottom edge would cut.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(spacing, 0));
    for (int i = 0; i < 3; ++i) {
        if (i > 0)
            ImGui::SameLine(0, spacing);
        const bool current = static_cast<int>(panel.tab) == i;
        centre_in_row(top, row, px(13.f));
        if (selectable_label(kTabLabels[i], current, 13.f, current ? colour::accent : colour::secondary))
            panel.tab = static_cast<Tab>(i);
        record_role(ItemRole::PageTab, current);
    }
    ImGui::PopStyleVar();

    // From the right edge: the driver's state at the far right, "Driver" to its left.
    const DriverStateLook look = driver_state_look(panel.driver);
    const std::string& state = look.label;
    const float right = ImGui::GetWindowContentRegionMax().x;
    const float state_x = right - text_width(state, 11.5f);
    const float caption_x = state_x - spacing - text_width("Driver", 11.5f);
    ImGui::SameLine(caption_x);
    centre_in_row(top, row, px(11.5f));
    label("Driver", 11.5f, colour::secondary);
    ImGui::SameLine(state_x);
    centre_in_row(top, row, px(11.5f));
    label(state, 11.5f,
          look.tone == DriverStateLook::Good      ? colour::success
          : look.tone == DriverStateLook::Passing ? colour::amber
          : look.tone == DriverStateLook::Alarm   ? colour::error
                                                  : colour::secondary);
    record_role(ItemRole::StateText);
    end_area();
}

float footer_height() {
    return px(kFooterMargins.top + kFooterRow + kFooterMargins.bottom);
}

void draw_footer(float width, float display_height, const std::filesystem::path& config_directory) {
    const float height = footer_height();
    begin_area("##footer", ImVec2(0, display_height - height), ImVec2(width, height),
               {kFooterMargins, colour::rgb(242, 242, 248), colour::border, InnerEdge::Top});
    record_section(ItemSection::Footer);
    const float top = px(kFooterMargins.top);
    centre_in_row(top, px(kFooterRow), px(11.f));
    label("📂", 11.f, colour::secondary);
    ImGui::SameLine();
    centre_in_row(top, px(kFooterRow), px(10.5f));
    // Found at the start of the frame, which also recreated a configuration directory deleted meanwhile.
    label(display_text(config_directory.string()), 10.5f, colour::secondary);
    end_area();
}

// The message bar's text: the prefix and the message, wrapped before the "×" button.
struct MessageLayout {
    std::string message;
    std::uint64_t serial = 0; // the message's, taken with its text
    std::string text;
    bool is_error = false;
    bool is_warning = false;
    float wrap_width = 0;
    float text_height = 0;
    float row_height = 0;
    bool offers_allow = false; // « Autoriser son lancement » on a row below the text
    float height = 0;
};

MessageLayout message_layout(const ControlPanel& panel, float width) {
    MessageLayout layout;
    layout.is_error = panel.message_is_error;
    layout.message = *panel.message;
    layout.is_warning = !layout.is_error && panel.message_is_warning;
    layout.serial = panel.message_serial;
    layout.text = (layout.is_error ? "! " : layout.is_warning ? "⚠ " : "ok ") + layout.message;
    const float spacing = ImGui::GetStyle().ItemSpacing.x;
    layout.wrap_width = std::max(1.f, width - px(kMessageMargins.left + kMessageMargins.right) - spacing -
                                          frameless_button_width(kDismissLabel, kDismissSize));
    layout.text_height = text_height(layout.text, kMessageTextSize, layout.wrap_width);
    layout.row_height = std::max(px(kMessageRow), layout.text_height);
    layout.offers_allow = panel.allow_program && panel.allow_program_for == panel.message_serial;
    layout.height = px(kMessageMargins.top) + layout.row_height + px(kMessageMargins.bottom);
    if (layout.offers_allow)
        layout.height += ImGui::GetStyle().ItemSpacing.y + text_height("A", kAllowTextSize, layout.wrap_width) +
                         px(12); // framed_button's padding above and below
    return layout;
}

void draw_message_bar(ControlPanel& panel, const MessageLayout& layout, float width, float bottom) {
    const bool is_error = layout.is_error;
    const bool is_warning = layout.is_warning;
    const ImU32 fill = is_error     ? colour::rgb(255, 243, 243)
                       : is_warning ? colour::rgb(255, 248, 230)
                                    : colour::rgb(240, 255, 245);
    const ImU32 edge = is_error     ? colour::rgb(240, 180, 180)
                       : is_warning ? colour::rgb(235, 205, 140)
                                    : colour::rgb(160, 220, 185);
    begin_area("##message_bar", ImVec2(0, bottom - layout.height), ImVec2(width, layout.height),
               {kMessageMargins, fill, edge, InnerEdge::Top});
    // A warning is announced as an alert too: something saved will not work.
    record_section(ItemSection::MessageBar, layout.message, layout.serial, is_error || layout.is_warning);
    const float top = px(kMessageMargins.top);
    centre_in_row(top, layout.row_height, layout.text_height);
    wrapped_label(layout.text, kMessageTextSize,
                  is_error     ? colour::error
                  : is_warning ? colour::amber
                               : colour::success,
                  layout.wrap_width);

    ImGui::SameLine(ImGui::GetWindowContentRegionMax().x - frameless_button_width(kDismissLabel, kDismissSize));
    centre_in_row(top, layout.row_height, px(kDismissSize));
    if (frameless_button(kDismissLabel, kDismissSize, colour::secondary))
        panel.dismiss_message();
    record_name("Fermer le message");
    if (layout.offers_allow) {
        ImGui::SetCursorPosY(top + layout.row_height + ImGui::GetStyle().ItemSpacing.y);
        if (framed_button(kAllowLabel, kAllowTextSize))
            allow_program_now(panel);
    }
    end_area();
}

// Pages switch from the keyboard as in a desktop notebook: Ctrl+Tab and Ctrl+PageDown go to the next page,
// Ctrl+Shift+Tab and Ctrl+PageUp to the previous one (both wrap around), Alt+1, Alt+2 and Alt+3 to that page.
void switch_page_from_keys(ControlPanel& panel) {
    const int page = static_cast<int>(panel.tab);
    int next = page;
    if (ImGui::IsKeyChordPressed(ImGuiMod_Ctrl | ImGuiKey_Tab) ||
        ImGui::IsKeyChordPressed(ImGuiMod_Ctrl | ImGuiKey_PageDown))
        next = (page + 1) % 3;
    if (ImGui::IsKeyChordPressed(ImGuiMod_Ctrl | ImGuiMod_Shift | ImGuiKey_Tab) ||
        ImGui::IsKeyChordPressed(ImGuiMod_Ctrl | ImGuiKey_PageUp))
        next = (page + 2) % 3;
    for (int i = 0; i < 3; ++i)
        if (ImGui::IsKeyChordPressed(ImGuiMod_Alt | static_cast<ImGuiKey>(ImGuiKey_1 + i)))
            next = i;
    if (next == page)
        return;
    panel.tab = static_cast<Tab>(next);
    // The new page's first control takes the focus, with its ring: not the tab that stays in the top bar, and not
    // the place ImGui's own Page Down would have moved to on the page that went away.
    imgui_door::cancel_focus_move();
    panel.focus_page_first = true;
    panel.focus_place = -1;
    panel.focus_id = 0; // the control that had it stays behind on the other page
    panel.focus_window_id = 0;
    panel.focus_shown = true;
    imgui_door::show_focus_ring();
}

// Tab goes on from the control that has the focus, as in a desktop toolkit, also when the focus came with a click
// (no ring): ImGui's Tab would then only show the ring where it is, and a screen reader, told of that focus
// already, would hear nothing. (At the start, the first Tab shows the ring on the first control.)
void tab_from_the_focused_control(const ControlPanel& panel) {
    if (panel.focus_from_pointer)
        imgui_door::tab_on_from_focused_control();
}

// Whether the focus is still on its way: ImGui or the panel places it in a coming frame, or it moved during this
// frame after the controls were drawn (their ring shows only in the next one).
bool focus_in_motion(const ControlPanel& panel, unsigned int focus_at_start) {
    return imgui_door::focused_id() != focus_at_start || imgui_door::focus_moving() || panel.focus_place >= 0 ||
           panel.focus_page_first;
}

// Focus always lands on a control. ImGui leaves it on nothing after Escape (on the area's own id): it goes back to
// the control that had it. When the focused control is no longer drawn (a button replaced by another, the message
// bar closed), it goes to the control now at that place in Tab's order, else to the page's first control. Before
// any keyboard use nothing is focused, and Tab starts at the first control. The focus ring shows as it did on the
// control that went away: after the keyboard, not after a click.
void keep_focus_on_a_control(ControlPanel& panel, ImGuiID root) {
    const ImGuiID focused = imgui_door::focused_id();
    if (focused != panel.focus_seen) {
        // A new focus with no ring: a click's, when a button is down; else ImGui's or the panel's placing, which
        // keeps how the focus came before.
        const ImGuiIO& io = ImGui::GetIO();
        if (imgui_door::focus_ring_shown())
            panel.focus_from_pointer = false;
        else if (ImGui::IsAnyMouseDown() || io.MouseReleased[0] || io.MouseReleased[1])
            panel.focus_from_pointer = true;
        panel.focus_seen = focused;
    }
    // (A control held active that was not drawn in this frame is gone: ImGui lets go of it in the next one. A press
    // on a window's empty space holds the window itself active until it ends.)
    if (imgui_door::control_held() || imgui_door::popup_open() || imgui_door::window_switcher_open() ||
        imgui_door::focused_window() == 0)
        return;
    if (imgui_door::focus_being_placed())
        return; // ImGui is placing the focus itself
    // The window the focus was last seen in: whether it is still there, and drawn in this frame.
    const bool window_exists = imgui_door::window_exists(panel.focus_window_id);
    const bool window_drawn = imgui_door::window_drawn(panel.focus_window_id);
    if (imgui_door::focused_control_drawn()) {
        // A closed bar takes its focus with it: ImGui gives it to the top bar, the page's first control takes it.
        if (window_exists && !window_drawn && imgui_door::focused_window() != panel.focus_window_id)
            panel.focus_page_first = true;
        panel.focus_id = focused;
        panel.focus_window_id = imgui_door::focused_window();
        panel.focus_shown = imgui_door::focus_ring_shown();
        return;
    }
    if (focused == 0 && !imgui_door::focus_ring_shown())
        return;
    const TabOrder order = tab_order(root);
    if (panel.focus_id != 0 && panel.focus_id != focused && window_drawn)
        imgui_door::focus_control(panel.focus_id, panel.focus_window_id);
    else if (focused != 0 && order.focused == focused && order.focused_place < order.count) {
        // The control that took the place of the one that went away, drawn in this frame: it has the focus from
        // the next one on (or, when it cannot be found, once ImGui has counted the places again).
        const TabStop stop = tab_stop_at(root, order.focused_place);
        if (!stop.id || !imgui_door::focus_control(stop.id, stop.window))
            panel.focus_place = order.focused_place;
    } else {
        panel.focus_page_first = true;
        panel.focus_window_id = 0; // its window went with it
    }
    panel.focus_id = 0; // checked again in the next frame: a control that went away gives way to another
    // The ring shows again if it showed (Escape hides it); after a click it stays hidden, as it was.
    if (panel.focus_shown)
        imgui_door::show_focus_ring();
}

// Closing with unsaved edits, or while the driver the panel started still runs: a modal question in the panel's
// look. With unsaved edits, "Enregistrer" (the default: Enter) saves as 💾 does and closes once the save succeeded;
// "Fermer sans enregistrer" closes; "Annuler" (or Escape) goes back to the form. With only the driver running, it
// says that the panel will no longer watch it: "Fermer" (the default) or "Annuler". However the question opened, the
// focus is on the default button, with its ring.
void ask_before_closing(ControlPanel& panel) {
    constexpr const char* kId = "##close_question";
    if (!ImGui::IsPopupOpen(kId))
        ImGui::OpenPopup(kId);
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    ImGui::SetNextWindowPos(ImVec2(display.x * 0.5f, display.y * 0.5f), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, px(ImVec2(20, 18)));
    const bool open = ImGui::BeginPopupModal(kId, nullptr,
                                             ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoMove |
                                                 ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoTitleBar);
    ImGui::PopStyleVar();
    if (!open) {
        panel.close_asked = false;
        return;
    }
    const bool unsaved = panel.has_unsaved_edits();
    const std::optional<std::string> unwatched = panel.unwatched_after_close();
    const char* title = unsaved ? "Modifications non enregistrées" : "Fermer le panneau ?";
    record_section(ItemSection::Dialog, title);
    const bool appearing = ImGui::IsWindowAppearing();
    label(title, 15.f, colour::title);
    record_heading(1);
    space(6);
    if (unsaved)
        label("Les paramètres ont été modifiés sans être enregistrés.", 12.5f, colour::default_text);
    if (unwatched) // wrapped: the question stays narrower than the window at its least width
        wrapped_label(*unwatched, 12.5f, colour::default_text, px(480));
    space(12);
    const bool enter = ImGui::IsKeyPressed(ImGuiKey_Enter, false) || ImGui::IsKeyPressed(ImGuiKey_KeypadEnter, false);
    bool first =
        filled_button(unsaved ? "Enregistrer##close_save" : "Fermer##close_now", px(ImVec2(140, 32)), colour::accent);
    const ImGuiID first_id = ImGui::GetItemID();
    if (appearing) {
        imgui_door::focus_control_here(first_id);
        imgui_door::show_focus_ring();
    }
    ImGui::SameLine();
    const ImVec2 at = ImGui::GetCursorPos();
    bool discard = false;
    ImGuiID discard_id = 0;
    if (unsaved) {
        ImGui::SetCursorPosY(at.y + (px(32) - ImGui::GetFrameHeight()) * 0.5f);
        discard = framed_button("Fermer sans enregistrer##close_discard", kDefaultTextSize);
        discard_id = ImGui::GetItemID();
        ImGui::SameLine();
    }
    ImGui::SetCursorPosY(at.y + (px(32) - ImGui::GetFrameHeight()) * 0.5f);
    const bool cancel = framed_button("Annuler##close_cancel", kDefaultTextSize);
    const ImGuiID cancel_id = ImGui::GetItemID();
    // Enter is the default button's, unless another button of the question has the focus ring (it presses that one).
    const ImGuiID focused = imgui_door::focused_id();
    const bool other_focused =
        imgui_door::focus_ring_shown() && ((discard_id != 0 && focused == discard_id) || focused == cancel_id);
    first = first || (enter && !other_focused);
    bool done = false;
    if (first && unsaved) {
        save_settings(panel);
        panel.close_confirmed = !panel.has_unsaved_edits();
        done = true;
    } else if (first || discard) {
        panel.close_confirmed = true;
        done = true;
    } else if (cancel || ImGui::IsKeyPressed(ImGuiKey_Escape, false)) {
        done = true;
    }
    if (done) {
        panel.close_asked = false;
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}

// The file in the state home that tells the next panel whether the driver was running when this one last knew.
std::optional<std::filesystem::path> driver_state_file() {
    const auto home = user_state_home();
    if (!home)
        return std::nullopt;
    return *home / "vexora-panel" / "driver-running";
}

bool driver_was_running_at_last_close() {
    const auto file = driver_state_file();
    if (!file)
        return false;
    const auto text = read_whole_file(*file);
    return text && text->starts_with("1");
}

// Written as it changes; a failure only costs the next start's check.
void remember_driver_running(bool running) {
    const auto file = driver_state_file();
    if (!file)
        return;
    std::error_code error;
    std::filesystem::create_directories(file->parent_path(), error);
    (void)write_file_atomically(*file, running ? "1\n" : "0\n");
}

} // namespace

ControlPanel ControlPanel::create(ImGuiContext* context, std::function<void()> wake, bool follow_service) {
    ImGui::SetCurrentContext(context);
    apply_theme(ImGui::GetStyle());
    // An interrupted save is finished first, so the file that is loaded is the one the service reads too.
    restore_config_files();
    LoadedConfig loaded = load_config_reporting();
    DriverConfig config = std::move(loaded.config);
    StatusChannel channel = make_status_channel();
    AddressChannel addresses = make_address_channel();
    Channel<UnitState> units = make_channel<UnitState>();
    const DriverAddress address{config.driver_host, config.driver_port, config.driver_binary};
    start_status_poller(address, channel.sender, std::move(addresses.receiver), wake);
    ControlPanel panel{.status = {},
                       .config = std::move(config),
                       .message = std::nullopt,
                       .message_is_error = false,
                       .tab = Tab::Dashboard,
                       .status_rx = std::move(channel.receiver),
                       .address_tx = std::move(addresses.sender),
                       .driver_child = std::nullopt,
                       .service_state = follow_service ? ServiceState::Reading : ServiceState::NotInstalled,
                       .status_tx = std::move(channel.sender),
                       .unit_rx = std::move(units.receiver)};
    panel.saved_config = panel.config;
    panel.config_directory = config_dir();
    // What the previous panel last knew: a driver it had seen running and that is now down is said once.
    panel.remembered_running = driver_was_running_at_last_close();
    panel.driver.previous_panel_saw_running(panel.remembered_running);
    panel.driver.address_changed("http://" + address.host + ":" + std::to_string(address.port),
                                 DriverState::Clock::time_point{});
    panel.guard.wake = wake;
    // The unit's state comes from its own thread: the first frame does not wait for the service manager.
    if (follow_service)
        panel.unit_watch =
            std::make_shared<UnitWatch>([sender = std::move(units.sender), wake](UnitState unit) mutable {
                sender.send(std::move(unit));
                if (wake)
                    wake();
            });
    // A config.json that gave the defaults is said at once, in red; one that loaded but others can read, in amber.
    if (loaded.problem && loaded.problem_is_warning)
        panel.report_warning(std::move(*loaded.problem));
    else if (loaded.problem)
        panel.report(std::move(*loaded.problem), true);
    return panel;
}

void ControlPanel::update(ImGuiContext* context) {
    ImGui::SetCurrentContext(context);
    remember_driver_state();
    // The poller's results: the newest one wins. Then ask for the next frame within 3 seconds.
    next_frame_within = std::chrono::milliseconds(3000);
    config_directory = config_dir();
    collect_status();
    reap_released_children(released_children);

    const ImVec2 display = ImGui::GetIO().DisplaySize;
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(display);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.f);
    ImGui::Begin("##panel", nullptr, kRootFlags);
    ImGui::PopStyleVar(3);
    const ImGuiID root = imgui_door::current_window();
    const unsigned int focus_at_start = imgui_door::focused_id();
    // Ctrl+Tab switches pages here, not ImGui's windows.
    imgui_door::turn_window_switcher_keys_off();
    switch_page_from_keys(*this);
    tab_from_the_focused_control(*this);

    // The message bar's text is the message as it stands now: one set by the page later in this frame shows
    // from the next frame on.
    std::optional<MessageLayout> message_bar;
    if (message)
        message_bar = message_layout(*this, display.x);
    const float top = top_bar_height();
    float bottom = display.y - footer_height();
    const float message_bottom = bottom;
    if (message_bar)
        bottom -= message_bar->height;

    // Drawn in reading order, which is also the order of Tab: top bar, page, message bar, footer.
    count_tab_stops();
    if (focus_place >= 0) {
        focus_tab_stop(root, focus_place);
        focus_place = -1;
    }
    draw_top_bar(*this, display.x);
    begin_area("##central", ImVec2(0, top), ImVec2(display.x, std::max(0.f, bottom - top)),
               {{18, 18, 18, 18}, colour::background, 0});
    // Named after the page drawn below (a click on a tab earlier in this frame has already chosen it).
    record_section(ItemSection::Page, kTabLabels[static_cast<int>(tab)]);
    if (focus_page_first) {
        focus_page_first = false;
        imgui_door::focus_first_control(root); // the page's: asked for before the page is drawn
    }
    switch (tab) {
    case Tab::Dashboard:
        draw_dashboard(*this);
        break;
    case Tab::Settings:
        draw_config_page(*this);
        break;
    case Tab::Service:
        draw_service_page(*this);
        break;
    }
    end_area();
    if (message_bar && message)
        draw_message_bar(*this, *message_bar, display.x, message_bottom);
    draw_footer(display.x, display.y, config_directory);
    if (close_asked)
        ask_before_closing(*this);
    keep_focus_on_a_control(*this, root);
    draw_focus_ring();
    // A focus on its way is shown at once: the next frame is laid out without waiting for the periodic one.
    if (focus_in_motion(*this, focus_at_start))
        next_frame_within = std::chrono::milliseconds(0);
    ImGui::End();
}

bool ControlPanel::collect_status() {
    const DriverStatus before = status;
    const DriverState::Phase phase_before = driver.phase();
    const auto now = DriverState::Clock::now();
    // In order: the end of a driver (it makes older probes void), the unit's states, then the probes.
    bool changed = watch_driver(*this);
    while (auto unit = unit_rx.try_receive()) {
        driver.unit(*unit, now);
        service_state = service_state_of(*unit);
        changed = true;
    }
    while (auto result = status_rx.try_receive()) {
        if (!driver.probe(*result, now))
            continue; // older than the news already taken
        status = result->status;
        if (result->listener.kind == PortListener::OwnProcess && result->listener_is_driver) {
            watch_outside_driver(*this, result->listener.pid);
            // A driver the panel did not start is stopped, later, as the program it was found running.
            if (!driver_child && !running_as) {
                running_as = saved_config;
                running_as->driver_binary = result->address.driver_binary;
                running_as->driver_port = result->address.port;
            }
        }
    }
    driver.tick(now);
    for (const DesktopNotice& notice : driver.take_notices())
        if (guard.notify)
            guard.notify(notice);
    // An end the user did not ask for replaces whatever the message bar said.
    for (const std::string& end : driver.take_unasked_ends()) {
        report(explain_run_end(*this, end), true);
        if (guard.run && guard.run->log_size < 0) { // the service's run: explained once
            check_cloud_in_background(*this, guard.run->config);
            guard.run.reset();
        }
    }
    changed = take_cloud_check(*this) || changed;
    if (link_test.valid() && link_test.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
        link_test_result = link_test.get();
        changed = true;
    }
    // The "back" notice is due at a known moment: a frame then, without waiting for the periodic one.
    if (const auto deadline = driver.next_deadline()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now);
        next_frame_within = std::clamp(left, std::chrono::milliseconds(0), std::chrono::milliseconds(3000));
    }
    remember_driver_state();
    return changed || status != before || driver.phase() != phase_before;
}

void ControlPanel::remember_driver_state() {
    if (driver.expects_running() == remembered_running)
        return;
    remembered_running = driver.expects_running();
    remember_driver_running(remembered_running);
}

void ControlPanel::read_service_again() {
    if (!unit_watch) {
        // No watch (a panel built without one): ask systemctl now.
        const UnitState unit = read_unit_state();
        driver.unit(unit, DriverState::Clock::now());
        service_state = service_state_of(unit);
        return;
    }
    unit_watch->read_again();
    while (auto unit = unit_rx.try_receive()) { // what the fallback read has just sent
        driver.unit(*unit, DriverState::Clock::now());
        service_state = service_state_of(*unit);
    }
}

unsigned int ControlPanel::reported_focus() const {
    return imgui_door::focus_ring_shown() || focus_from_pointer ? imgui_door::focused_id() : 0;
}

void ControlPanel::follow_saved_address() {
    address_tx.send({config.driver_host, config.driver_port, config.driver_binary});
    driver.address_changed("http://" + config.driver_host + ":" + std::to_string(config.driver_port),
                           DriverState::Clock::now());
    saved_config = config;
}

std::optional<std::string> ControlPanel::unwatched_after_close() const {
    if (!driver_child)
        return std::nullopt;
    return "Le driver lancé par le panneau (processus " + std::to_string(driver_child->pid()) +
           ") continue de tourner : une fois le panneau fermé, plus rien ne le surveille.";
}

bool ControlPanel::request_close() {
    if (close_confirmed || (!has_unsaved_edits() && !unwatched_after_close()))
        return true;
    close_asked = true;
    return false;
}

void ControlPanel::follow_serial_ports(bool ask_frame) {
    const auto now = std::chrono::steady_clock::now();
    if (!serial_read_at || now - *serial_read_at >= kSerialRescan) {
        serial_ports = list_serial_ports(config.device_vid, config.device_pid, serial_sources);
        serial_read_at = now;
    }
    if (!ask_frame)
        return;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*serial_read_at + kSerialRescan - now);
    next_frame_within = std::clamp(left, std::chrono::milliseconds(0), next_frame_within);
}

void ControlPanel::report(const ActionOutcome& outcome) {
    report(outcome.message, outcome.is_error);
}

void ControlPanel::report(std::string text, bool is_error) {
    message = message_for_bar(std::move(text));
    ++message_serial;
    message_is_error = is_error;
    message_is_warning = false;
}

void ControlPanel::dismiss_message() {
    message.reset();
    message_is_error = false;
    message_is_warning = false;
}

void ControlPanel::report_warning(std::string text) {
    report(std::move(text), false);
    message_is_warning = true;
}
