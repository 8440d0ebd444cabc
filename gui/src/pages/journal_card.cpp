// The driver's journal: on the dashboard, how the panel's last run of the driver ended and the tail of driver.log,
// with buttons that open the log and the configuration folder in the desktop's applications; on the service page,
// the user service's last journal lines.
#include "pages/pages.hpp"

#include "app/control_panel.hpp"
#include "config/driver_config.hpp"
#include "fonts/fonts.hpp"
#include "look/theme.hpp"
#include "look/widgets.hpp"
#include "record/item_recorder.hpp"
#include "service/service_journal.hpp"

#include <algorithm>
#include <imgui.h>
#include <string>

namespace {

constexpr float kLogTextSize = 11.5f;
constexpr int kLogLines = 12;

// The last `count` lines of the text (all of it when it has no more).
std::string last_lines(const std::string& text, int count) {
    size_t start = text.size();
    if (start > 0 && text[start - 1] == '\n')
        --start; // a final newline ends the last line, it starts none
    for (int seen = 0; start > 0; --start)
        if (text[start - 1] == '\n' && ++seen == count)
            break;
    return text.substr(start);
}

// The lines in a read-only text box: they can be selected with the mouse or the keyboard and copied (Ctrl+C).
// As tall as `lines` lines, at most `max_height` pixels (at least three lines): when fewer lines fit than there are,
// the newest ones show. `caption` is the heading the box is named after.
void log_box(const char* id, std::string_view caption, const std::string& all_text, float width, float max_height) {
    ImFont* font = font_of_size(kLogTextSize);
    ImGui::PushFont(font);
    const float line = font->FontSize;
    const float padding = ImGui::GetStyle().FramePadding.y * 2;
    const float height = std::max(line * 3 + padding, std::min(line * kLogLines + padding, max_height));
    const std::string text = last_lines(all_text, std::max(3, static_cast<int>((height - padding) / line)));
    // Read-only: ImGui never writes into the buffer, the text's own bytes are shown as they are.
    ImGui::InputTextMultiline(id, const_cast<char*>(text.c_str()), text.size() + 1, ImVec2(width, height),
                              ImGuiInputTextFlags_ReadOnly);
    record_field(caption, &text, nullptr);
    record_read_only_lines();
    ImGui::PopFont();
}

// The service's journal lines, or what stands in their place.
void service_journal_lines(ControlPanel& panel, const char* id, float width, float max_height) {
    refresh_service_journal(panel);
    const auto& journal = panel.guard.service_journal;
    if (!journal)
        label("Lecture du journal…", 11.5f, colour::secondary);
    else if (!*journal)
        label("Journal illisible : " + journal_failure_text(journal->error()), 11.5f, colour::error);
    else if ((*journal)->empty())
        label("Aucune ligne du service dans le journal.", 11.5f, colour::secondary);
    else
        log_box(id, "Journal du service", **journal, width, max_height);
}

void open_in_desktop(ControlPanel& panel, const std::filesystem::path& path) {
    if (panel.guard.open_in_desktop)
        panel.guard.open_in_desktop(path);
    else
        panel.report("Aucune application du bureau pour ouvrir " + path.string() + ".", true);
}

} // namespace

void draw_driver_journal(ControlPanel& panel) {
    refresh_driver_log(panel);
    const std::filesystem::path& directory = panel.config_directory;
    const std::filesystem::path log = directory / "driver.log";
    const float width = ImGui::GetContentRegionAvail().x;
    const CardLook look = card_look();
    // The buttons' row below the lines, and the card's bottom margin: what the lines leave room for, so that the
    // newest line and the buttons show without scrolling the page.
    const float below = look.bottom + px(12.5f + 12) + 2 * ImGui::GetStyle().ItemSpacing.y + px(2);
    Card card(look);
    const float inner = std::max(px(100), width - look.left - look.right);
    const auto room = [&] { return ImGui::GetContentRegionAvail().y - below; };
    section_heading("Journal du driver");
    space(2);
    if (panel.driver.service_holds_driver()) {
        // The service's driver writes to the journal, not to driver.log.
        label("Le service systemd fait tourner le driver : ses dernières lignes du journal.", 12.f, colour::secondary);
        space(2);
        service_journal_lines(panel, "##dashboard_service_journal", inner, room());
    } else {
        if (panel.guard.last_run_end) {
            const DriverGuard::RunEnd& end = *panel.guard.last_run_end;
            label("Dernière exécution : " + end.text, 12.f, end.clean ? colour::secondary : colour::error);
        } else if (panel.driver_child) {
            label("En cours depuis ce panneau (pid " + std::to_string(panel.driver_child->pid()) + ")", 12.f,
                  colour::secondary);
        } else {
            label("Aucune exécution terminée depuis l'ouverture du panneau.", 12.f, colour::secondary);
        }
        space(2);
        if (panel.guard.driver_log.text().empty())
            label("driver.log est vide ou absent.", 11.5f, colour::secondary);
        else
            log_box("##driver_log", "Journal du driver", panel.guard.driver_log.text(), inner, room());
    }
    space(2);
    if (framed_button("Ouvrir driver.log##journal_open_log", 12.5f))
        open_in_desktop(panel, log);
    ImGui::SameLine();
    if (framed_button("📂  Ouvrir le dossier##journal_open_folder", 12.5f))
        open_in_desktop(panel, directory);
}

void draw_service_journal(ControlPanel& panel) {
    const float width = ImGui::GetContentRegionAvail().x;
    const CardLook look = card_look();
    // Whatever height the page leaves, less the card's margins and its heading.
    const float room =
        ImGui::GetContentRegionAvail().y - look.top - look.bottom - px(13) - 2 * ImGui::GetStyle().ItemSpacing.y;
    Card card(look);
    section_heading("Journal du service");
    service_journal_lines(panel, "##service_journal", std::max(px(100), width - look.left - look.right), room);
}
