#pragma once

// The accessible objects of the panel as ATK sees them: one GObject per node of the tree, kept from frame to frame
// by the node's key, changed in place, and announced over the bridge as they appear, change and go. Everything
// here runs on the module's thread.
#include "a11y/accessible_tree.hpp"

#include <atk/atk.h>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace a11y {

class Objects {
public:
    // `request` receives what assistive tools ask of the controls.
    Objects(std::string application_name, std::function<void(Request)> request);
    ~Objects();
    Objects(const Objects&) = delete;
    Objects& operator=(const Objects&) = delete;

    // The application object: the root the bridge publishes.
    AtkObject* root() const { return root_; }

    // Makes the objects match the tree: new nodes become objects, gone ones are marked defunct and let go,
    // changed ones are updated, with the events assistive technologies follow.
    void apply(Tree tree);

    // For the objects' own methods.
    int window_x() const { return window_x_; }
    int window_y() const { return window_y_; }
    bool window_active() const { return window_active_; }
    void request(Request request) const { request_(std::move(request)); }

private:
    AtkObject* create(const Node& node);
    void set_children(AtkObject* parent, std::vector<AtkObject*> children);
    // `announced` holds what this tree's update has announced already: the top bar and the dashboard show the
    // same state, which is said once.
    void update(AtkObject* object, const Node& before, std::unordered_set<std::string>& announced);
    void relate(AtkObject* field, AtkObject* label);

    std::function<void(Request)> request_;
    AtkObject* root_ = nullptr;
    std::unordered_map<std::uint64_t, AtkObject*> by_key_; // one reference each
    std::uint64_t focused_ = 0;
    std::uint64_t frame_ = 0;
    bool window_active_ = false;
    int window_x_ = 0, window_y_ = 0;
};

} // namespace a11y
