#include "ui/webview_bindings.h"

#include <algorithm>
#include <random>

#include <nlohmann/json.hpp>

namespace brindel::ui {

namespace {

std::string scriptText(std::string_view s) {
  return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

void PageBindings::bind(const std::string& name, std::function<void()> fn) {
  auto it = std::find_if(bound_.begin(), bound_.end(), [&](const auto& b) { return b.first == name; });
  if (it != bound_.end())
    it->second = std::move(fn);
  else
    bound_.emplace_back(name, std::move(fn));
}

void PageBindings::renew() {
  // The system's own randomness (getrandom on Linux, the system generator on Windows).
  std::random_device random;
  static constexpr char kHex[] = "0123456789abcdef";
  secret_.clear();
  for (int i = 0; i < 32; ++i) secret_ += kHex[random() & 15];
}

std::string PageBindings::script(std::string_view post) const {
  // Defined before the page's own script runs, fixed (the page cannot replace them), and only
  // where the page itself is: the top document.
  std::string js = "(function () {\n  if (window !== window.top) return;\n  var post = " + std::string(post) +
                   ";\n  var secret = " + scriptText(secret_) +
                   ";\n  var bound = function (name) { return function () { post(secret + \" \" + name); }; };\n";
  for (const auto& [name, fn] : bound_)
    js += "  Object.defineProperty(window, " + scriptText(name) + ", {value: bound(" + scriptText(name) + ")});\n";
  return js + "})();";
}

std::function<void()> PageBindings::find(std::string_view message) const {
  if (message.size() <= secret_.size() + 1 || !message.starts_with(secret_) || message[secret_.size()] != ' ')
    return nullptr;
  const std::string_view name = message.substr(secret_.size() + 1);
  for (const auto& [bound, fn] : bound_)
    if (bound == name) return fn;
  return nullptr;
}

}  // namespace brindel::ui
