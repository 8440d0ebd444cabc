#include "pages/pages.hpp"

#include "app/control_panel.hpp"
#include "look/theme.hpp"
#include "look/widgets.hpp"

void draw_service_page(ControlPanel&) {
    label("Service système", 17.f, colour::title);
}
