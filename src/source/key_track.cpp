#include "source/key_track.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "base/small_file.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "platform/output_file.hpp"

namespace velmora::source {
namespace {

struct ModifierName {
  KeyModifier bit;
  const char* name;
};
// In the order a label names them.
constexpr ModifierName kModifiers[] = {
    {kModCtrl, "Ctrl"}, {kModAlt, "Alt"}, {kModShift, "Shift"}, {kModSuper, "Super"}};

std::string element_error(std::size_t index, const std::string& what) {
  return "element " + std::to_string(index + 1) + ": " + what;
}

std::string describe(const json::Value& v) {
  if (v.is_object()) return "object";
  if (v.is_array()) return "array";
  return json::Reader::describe_unexpected(v);
}

// A press that typed text and held nothing but Shift joins the typed run.
bool types_text(const KeyPress& p) {
  return !p.text.empty() && (p.mods & (kModCtrl | kModAlt | kModSuper)) == 0;
}

}  // namespace

std::string key_label(const KeyPress& press) {
  std::string out;
  for (const auto& m : kModifiers)
    if (press.mods & m.bit) out.append(m.name).append("+");
  return out + press.key;
}

std::string keys_json(const std::vector<KeyPress>& presses) {
  std::string out = "[";
  for (std::size_t i = 0; i < presses.size(); ++i) {
    const KeyPress& p = presses[i];
    out += i == 0 ? "\n" : ",\n";
    out += "{\"t_ms\":" + std::to_string(p.t_ms) + ",\"key\":";
    json::append_string(out, p.key);
    if (p.mods != 0) {
      out += ",\"mods\":[";
      bool first = true;
      for (const auto& m : kModifiers) {
        if (!(p.mods & m.bit)) continue;
        if (!first) out += ",";
        first = false;
        out += std::string("\"") + m.name + "\"";
      }
      out += "]";
    }
    if (!p.text.empty()) {
      out += ",\"text\":";
      json::append_string(out, p.text);
    }
    out += "}";
  }
  out += presses.empty() ? "]\n" : "\n]\n";
  return out;
}

base::Status write_keys_file(const std::string& path, const std::vector<KeyPress>& presses) {
  platform::OutputFile file;
  auto fail = [&](const std::string& reason) {
    file.abort();
    return base::unexpected("Failed to write keys file " + path + ": " + reason);
  };
  if (!file.open(path)) return fail(file.error());
  const std::string text = keys_json(presses);
  if (std::fwrite(text.data(), 1, text.size(), file.stream()) != text.size()) return fail("write failed");
  if (!file.commit()) return fail(file.error());
  return {};
}

base::Outcome<std::vector<KeyPress>> parse_keys_json(std::string_view text) {
  json::Value value;
  try {
    value = json::parse(text);
  } catch (const json::ParseFailure& e) {
    return base::unexpected(e.error().describe());
  }
  if (!value.is_array())
    return base::unexpected("expected an array of key presses, found " + describe(value));
  std::vector<KeyPress> presses;
  presses.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    const json::Value& element = value[i];
    if (!element.is_object())
      return base::unexpected(element_error(i, "expected an object, found " + describe(element)));
    KeyPress press;
    const auto t = element.find("t_ms");
    if (t == element.end()) return base::unexpected(element_error(i, "missing `t_ms`"));
    if (!t->is_number_unsigned() && !(t->is_number_integer() && t->get<std::int64_t>() >= 0))
      return base::unexpected(
          element_error(i, "`t_ms` must be a whole number of milliseconds from 0, found " +
                               json::Reader::describe_unexpected(*t)));
    press.t_ms = t->get<std::uint64_t>();
    const auto key = element.find("key");
    if (key == element.end()) return base::unexpected(element_error(i, "missing `key`"));
    if (!key->is_string() || key->get<std::string>().empty())
      return base::unexpected(element_error(i, "`key` must be a non-empty string, found " + describe(*key)));
    press.key = key->get<std::string>();
    if (const auto mods = element.find("mods"); mods != element.end()) {
      if (!mods->is_array())
        return base::unexpected(
            element_error(i, "`mods` must be an array of modifier names, found " + describe(*mods)));
      for (const json::Value& m : *mods) {
        const auto known = std::find_if(
            std::begin(kModifiers), std::end(kModifiers),
            [&](const ModifierName& n) { return m.is_string() && m.get<std::string>() == n.name; });
        if (known == std::end(kModifiers))
          return base::unexpected(
              element_error(i, "`mods` holds " + describe(m) + ", expected Ctrl, Alt, Shift or Super"));
        press.mods |= known->bit;
      }
    }
    if (const auto typed = element.find("text"); typed != element.end()) {
      if (!typed->is_string())
        return base::unexpected(element_error(i, "`text` must be a string, found " + describe(*typed)));
      press.text = typed->get<std::string>();
    }
    presses.push_back(std::move(press));
  }
  std::stable_sort(presses.begin(), presses.end(),
                   [](const KeyPress& a, const KeyPress& b) { return a.t_ms < b.t_ms; });
  return presses;
}

base::Outcome<std::vector<KeyPress>> read_keys_file(const std::string& path) {
  const auto fail = [&](const std::string& reason) {
    return base::unexpected("Invalid keys file " + path + ": " + reason);
  };
  auto file = base::read_small_file(path, kMaxKeysFileBytes);
  if (!file.has_value()) return fail(file.error());
  if (file.value().too_long)
    return fail("larger than " + std::to_string(kMaxKeysFileBytes >> 20) +
                " MiB: a keys file holds a JSON array of key presses");
  auto presses = parse_keys_json(file.value().text);
  if (!presses.has_value()) return fail(presses.error());
  return presses;
}

std::vector<KeyPress> retime_key_presses(const Timeline& timeline, const std::vector<KeyPress>& presses) {
  std::vector<KeyPress> out;
  out.reserve(presses.size());
  for (const KeyPress& p : presses) {
    const auto at = timeline.output_at(p.t_ms);
    if (!at) continue;
    KeyPress moved = p;
    moved.t_ms = *at;
    out.push_back(std::move(moved));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const KeyPress& a, const KeyPress& b) { return a.t_ms < b.t_ms; });
  return out;
}

std::vector<KeyCaption> group_key_presses(const std::vector<KeyPress>& presses, std::uint64_t gap_ms) {
  struct Piece {
    bool named = false;
    std::string text;  // the typed text, or the label
    unsigned count = 1;
  };
  std::vector<KeyCaption> captions;
  std::vector<Piece> pieces;
  const auto text_of = [&] {
    std::string out;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (i > 0 && (pieces[i].named || pieces[i - 1].named)) out += ' ';
      out += pieces[i].text;
      if (pieces[i].count > 1) out += " \u00d7" + std::to_string(pieces[i].count);
    }
    return out;
  };
  for (const KeyPress& p : presses) {
    if (captions.empty() || p.t_ms > captions.back().last_ms() + gap_ms) {
      captions.emplace_back();
      pieces.clear();
    }
    if (types_text(p)) {
      if (!pieces.empty() && !pieces.back().named)
        pieces.back().text += p.text;
      else
        pieces.push_back({false, p.text, 1});
    } else {
      const std::string label = key_label(p);
      if (!pieces.empty() && pieces.back().named && pieces.back().text == label)
        ++pieces.back().count;
      else
        pieces.push_back({true, label, 1});
    }
    captions.back().steps.push_back({p.t_ms, text_of()});
  }
  return captions;
}

}  // namespace velmora::source
