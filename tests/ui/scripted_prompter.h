// A prompter for the window's tests: it records what it was asked and answers as told.
#pragma once

#include "ui/main_window.h"

#include <optional>
#include <string>
#include <vector>

namespace tv::test {

struct scripted_prompter final : window_prompter {
    void inform(const QString& t) override { shown.push_back("inform " + t.toStdString()); }
    bool ask(const QString& t) override {
        shown.push_back("ask " + t.toStdString());
        return answer;
    }
    bool proxy_login() override { return false; }
    std::optional<std::string> custom_status(const std::string&) override { return {}; }
    std::optional<std::string> enrol_nickname(const std::string&) override { return {}; }
    std::optional<std::string> peer_label(const std::string& current) override {
        shown.push_back("label " + current);
        return label;
    }
    std::vector<std::string> shown;
    bool answer = true;
    std::optional<std::string> label;
};

} // namespace tv::test
