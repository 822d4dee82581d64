#pragma once
// The stored layout of a form (a Qt Designer .ui file) as the tools that drive the real window
// need it: where a widget named in it lies in the window's client area. Each <widget> may hold a
// <property name="geometry"><rect> with x, y, width and height relative to the widget it sits
// in; the outermost widget is the window itself, whose geometry is its place on the screen and
// so does not count. Plain string reading, no XML library and no Qt: only the tags that matter
// here are looked at (widget, property and the four numbers of its rect); comments are skipped.
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace ui {

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;

  int CenterX() const { return x + width / 2; }
  int CenterY() const { return y + height / 2; }
};

struct Widget {
  std::string name;
  std::string className;
  int parent = -1;      // index in Layout::Widgets(); -1 for the window itself
  bool placed = false;  // it and every widget it sits in have a stored geometry
  Rect geometry;        // as stored: relative to the parent
  Rect client;          // in the window's client area, when placed
};

class Layout {
 public:
  // Reads the .ui file at `path`. On failure returns false and says why in `error`.
  bool Load(const std::string& path, std::string& error) {
    std::ifstream file(path);
    if (!file) {
      error = "cannot read '" + path + "'";
      return false;
    }
    std::ostringstream text;
    text << file.rdbuf();
    if (!Parse(text.str(), error)) {
      error = path + ": " + error;
      return false;
    }
    return true;
  }

  // Reads .ui text: what Load does once it has the file's contents.
  bool Parse(const std::string& text, std::string& error) {
    widgets_.clear();
    std::vector<int> open;  // the <widget>s we are inside, innermost last
    std::vector<bool> hasGeometry;
    std::size_t at = 0;
    while ((at = text.find('<', at)) != std::string::npos) {
      if (text.compare(at, 4, "<!--") == 0) {
        const std::size_t end = text.find("-->", at + 4);
        if (end == std::string::npos) {
          error = "a comment is not closed";
          return false;
        }
        at = end + 3;
        continue;
      }
      const std::size_t end = text.find('>', at);
      if (end == std::string::npos) {
        error = "a tag is not closed";
        return false;
      }
      const std::string tag = text.substr(at + 1, end - at - 1);
      at = end + 1;
      const std::string name = TagName(tag);
      if (name == "widget") {
        Widget widget;
        widget.name = Attribute(tag, "name");
        widget.className = Attribute(tag, "class");
        if (widget.name.empty()) {
          error = "a widget has no name";
          return false;
        }
        if (Index(widget.name) >= 0) {
          error = "two widgets are named '" + widget.name + "'";
          return false;
        }
        widget.parent = open.empty() ? -1 : open.back();
        widgets_.push_back(widget);
        hasGeometry.push_back(false);
        if (tag.back() != '/') {
          open.push_back(static_cast<int>(widgets_.size()) - 1);
        }
      } else if (name == "/widget") {
        if (open.empty()) {
          error = "</widget> without <widget>";
          return false;
        }
        open.pop_back();
      } else if (name == "property" && Attribute(tag, "name") == "geometry" && !open.empty()) {
        // A widget's own properties come before its children, so the innermost open widget is
        // the one this geometry belongs to.
        Widget& widget = widgets_[static_cast<std::size_t>(open.back())];
        const std::size_t close = text.find("</property>", at);
        if (close == std::string::npos) {
          error = "the geometry of '" + widget.name + "' is not closed";
          return false;
        }
        const std::string body = text.substr(at, close - at);
        if (!Number(body, "x", widget.geometry.x) || !Number(body, "y", widget.geometry.y) ||
            !Number(body, "width", widget.geometry.width) ||
            !Number(body, "height", widget.geometry.height)) {
          error = "the geometry of '" + widget.name + "' lacks a whole x, y, width or height";
          return false;
        }
        hasGeometry[static_cast<std::size_t>(open.back())] = true;
        at = close;
      }
    }
    if (!open.empty()) {
      error = "<widget name=\"" + widgets_[static_cast<std::size_t>(open.back())].name +
              "\"> is not closed";
      return false;
    }
    if (widgets_.empty()) {
      error = "no widget";
      return false;
    }
    // A parent comes before its children, so its client place is known by then.
    for (std::size_t i = 0; i < widgets_.size(); ++i) {
      Widget& widget = widgets_[i];
      if (widget.parent < 0) {
        widget.placed = hasGeometry[i];
        widget.client = {0, 0, widget.geometry.width, widget.geometry.height};
        continue;
      }
      const Widget& parent = widgets_[static_cast<std::size_t>(widget.parent)];
      widget.placed = hasGeometry[i] && parent.placed;
      widget.client = widget.geometry;
      widget.client.x += parent.client.x;
      widget.client.y += parent.client.y;
    }
    return true;
  }

  // The widget named `name` with its place, or nullptr when the layout has no widget of that
  // name or no place for it (no stored geometry of its own or of a widget it sits in).
  const Widget* Find(const std::string& name) const {
    const int i = Index(name);
    if (i < 0 || !widgets_[static_cast<std::size_t>(i)].placed) {
      return nullptr;
    }
    return &widgets_[static_cast<std::size_t>(i)];
  }

  // The widget `widget` sits in, or nullptr for the window itself.
  const Widget* Parent(const Widget& widget) const {
    return widget.parent < 0 ? nullptr : &widgets_[static_cast<std::size_t>(widget.parent)];
  }

  const std::vector<Widget>& Widgets() const { return widgets_; }

 private:
  int Index(const std::string& name) const {
    for (std::size_t i = 0; i < widgets_.size(); ++i) {
      if (widgets_[i].name == name) {
        return static_cast<int>(i);
      }
    }
    return -1;
  }

  static bool Space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

  // "widget" for <widget ...> and <widget .../>, "/widget" for </widget>.
  static std::string TagName(const std::string& tag) {
    std::size_t end = tag.empty() || tag[0] != '/' ? 0 : 1;
    while (end < tag.size() && !Space(tag[end]) && tag[end] != '/') {
      ++end;
    }
    return tag.substr(0, end);
  }

  // The value of the attribute `name` in a tag's text, or empty.
  static std::string Attribute(const std::string& tag, const std::string& name) {
    for (std::size_t at = tag.find(name); at != std::string::npos; at = tag.find(name, at + 1)) {
      if (at == 0 || !Space(tag[at - 1])) {
        continue;
      }
      std::size_t next = at + name.size();
      while (next < tag.size() && Space(tag[next])) {
        ++next;
      }
      if (next >= tag.size() || tag[next] != '=') {
        continue;
      }
      ++next;
      while (next < tag.size() && Space(tag[next])) {
        ++next;
      }
      if (next >= tag.size() || (tag[next] != '"' && tag[next] != '\'')) {
        return {};
      }
      const std::size_t close = tag.find(tag[next], next + 1);
      return close == std::string::npos ? std::string() : tag.substr(next + 1, close - next - 1);
    }
    return {};
  }

  // The whole number in <name>...</name> inside `body`.
  static bool Number(const std::string& body, const std::string& name, int& value) {
    const std::string open = "<" + name + ">";
    const std::string close = "</" + name + ">";
    const std::size_t at = body.find(open);
    if (at == std::string::npos) {
      return false;
    }
    const char* const start = body.c_str() + at + open.size();
    char* stop = nullptr;
    const long number = std::strtol(start, &stop, 10);
    if (stop == start) {
      return false;
    }
    std::size_t after = static_cast<std::size_t>(stop - body.c_str());
    while (after < body.size() && Space(body[after])) {
      ++after;
    }
    if (body.compare(after, close.size(), close) != 0) {
      return false;
    }
    value = static_cast<int>(number);
    return true;
  }

  std::vector<Widget> widgets_;
};

}  // namespace ui
