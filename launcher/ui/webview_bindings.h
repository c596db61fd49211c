#pragma once
// The functions bound for the page, as both web-view hosts give them (webview_gtk.cpp,
// webview_windows.cpp): a script run at the start of each document defines, in the top
// document only, one function per name that posts "<secret> <name>" to the host, and the host
// runs a function only for a message that is exactly that. The secret is drawn afresh for
// every page the host loads; the host stops giving the script to later documents once the
// page has used it, so a document that is not the page (one that got past the navigation
// rules, a frame) has neither the functions nor the secret.
// Window thread only.
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brindel::ui {

class PageBindings {
 public:
  PageBindings() { renew(); }

  // Adds or replaces the function of that name.
  void bind(const std::string& name, std::function<void()> fn);
  bool empty() const { return bound_.empty(); }

  // A new secret, for the next page loaded.
  void renew();

  // The script for the start of each document. post is a script expression, evaluated once
  // at the start, whose value is the host's function that takes one string.
  std::string script(std::string_view post) const;

  // The function that the message calls, or none: the message must be the secret, one space
  // and a bound name, whole.
  std::function<void()> find(std::string_view message) const;

 private:
  std::string secret_;
  std::vector<std::pair<std::string, std::function<void()>>> bound_;
};

}  // namespace brindel::ui
