#include "platform/file_dialog.hpp"

std::optional<std::string> pick_file_dialog() {
    return std::nullopt;
}
