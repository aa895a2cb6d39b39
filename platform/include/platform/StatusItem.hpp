// SPDX-License-Identifier: MIT
// The status item in the panel, and its menu.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Image.hpp"

namespace platform {

struct MenuItem {
    std::string title;
    std::function<void(const MenuItem&)> action;  // none for separators
    std::string keyEquivalent;                    // with the primary modifier; not shown in a panel's menu
    int64_t tag = 0;
    int state = -1;  // -1 no check mark at all, 0 off, 1 on
    bool separator = false;
};

// A menu as the program builds it; the status item shows it whole.
class Menu {
public:
    MenuItem& addItem(const std::string& title, std::function<void(const MenuItem&)> action,
                      const std::string& keyEquivalent);
    void addSeparator();
    const std::vector<MenuItem>& items() const { return items_; }

private:
    std::vector<MenuItem> items_;
};

inline constexpr double squareStatusItemLength = -2.0;

class StatusItem {
public:
    struct Backend;
    static StatusItem create(double length);

    // The panel's button; the status notifier item always has one.
    bool hasButton() const { return true; }
    void setImage(const Image& image);
    // Replaces the shown menu whole.
    void setMenu(const Menu& menu);

private:
    explicit StatusItem(std::shared_ptr<Backend> b) : backend_(std::move(b)) {}
    std::shared_ptr<Backend> backend_;
};

}  // namespace platform
