#include "pages/pages.hpp"

#include "app/control_panel.hpp"
#include "look/theme.hpp"
#include "look/widgets.hpp"

void draw_config_page(ControlPanel&) {
    label("Configuration du driver", 17.f, colour::title);
}
