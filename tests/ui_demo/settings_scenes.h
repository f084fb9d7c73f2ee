// The settings and connection dialogs' scenarios of the screenshot program.
#pragma once

#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace tv {

using scene_map = std::map<std::string, std::function<std::unique_ptr<QWidget>()>>;
void add_settings_scenes(scene_map& scenes);

} // namespace tv
