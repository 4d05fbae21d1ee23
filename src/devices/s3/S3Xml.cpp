/*
 * Finds elements in object-storage XML replies by scanning for their tags as plain text, and turns
 * entities into characters and back. XmlElements returns views into the caller's buffer, so that
 * text must outlive the result. XmlFirst decodes the first match into its own string. XmlEscape
 * writes the five named entities that XmlDecode reads back.
 */
#include "devices/s3/S3Xml.h"

#include <cstdlib>

namespace tarnwall::s3 {

std::vector<std::string_view> XmlElements(std::string_view Xml, std::string_view Tag) {
  std::vector<std::string_view> out;
  const std::string open = "<" + std::string(Tag);
  const std::string close = "</" + std::string(Tag) + ">";
  std::size_t at = 0;
  while ((at = Xml.find(open, at)) != std::string_view::npos) {
    const std::size_t after = at + open.size();
    if (after >= Xml.size()) break;
    const char c = Xml[after];
    // The character after the name decides the match: for Tag "Key", "<Key>" and "<Key attr=..>"
    // match, but "<KeyCount>" does not, and the search resumes just past it.
    if (c != '>' && c != ' ' && c != '/' && c != '\t' && c != '\n' && c != '\r') {
      at = after; // a longer name that starts the same
      continue;
    }
    const std::size_t end = Xml.find('>', after);
    if (end == std::string_view::npos) break;
    // A self-closing element such as <Key/> yields an empty view, and the scan continues after its
    // '>'.
    if (Xml[end - 1] == '/') {
      out.emplace_back();
      at = end + 1;
      continue;
    }
    // A missing closing tag ends the scan, keeping the elements found before it.
    const std::size_t stop = Xml.find(close, end + 1);
    if (stop == std::string_view::npos) break;
    out.push_back(Xml.substr(end + 1, stop - end - 1));
    at = stop + close.size();
  }
  return out;
}

std::string XmlFirst(std::string_view Xml, std::string_view Tag) {
  const auto all = XmlElements(Xml, Tag);
  return all.empty() ? std::string() : XmlDecode(all.front());
}

std::string XmlDecode(std::string_view Text) {
  std::string out;
  out.reserve(Text.size());
  for (std::size_t i = 0; i < Text.size(); ++i) {
    if (Text[i] != '&') {
      out += Text[i];
      continue;
    }
    // An '&' with no ';' after it is copied through together with the rest of the text.
    const std::size_t semi = Text.find(';', i);
    if (semi == std::string_view::npos) {
      out += Text.substr(i);
      break;
    }
    const std::string_view name = Text.substr(i + 1, semi - i - 1);
    if (name == "amp")
      out += '&';
    else if (name == "lt")
      out += '<';
    else if (name == "gt")
      out += '>';
    else if (name == "quot")
      out += '"';
    else if (name == "apos")
      out += '\'';
    else if (name.size() > 1 && name[0] == '#') {
      // Numeric references become UTF-8: "&#233;" gives 233, which is below 0x800, so two bytes
      // 0xC3 0xA9 are written, and "&#x41;" gives 'A'. Unknown entity names are copied unchanged,
      // ';' included.
      const bool hex = name[1] == 'x' || name[1] == 'X';
      const unsigned long code = std::strtoul(std::string(name.substr(hex ? 2 : 1)).c_str(), nullptr, hex ? 16 : 10);
      // UTF-8 of the code point.
      if (code < 0x80) {
        out += static_cast<char>(code);
      } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
      } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
      } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
      }
    } else {
      out += Text.substr(i, semi - i + 1);
    }
    i = semi;
  }
  return out;
}

std::string XmlEscape(std::string_view Text) {
  std::string out;
  out.reserve(Text.size());
  for (char c : Text) {
    switch (c) {
    case '<':
      out += "&lt;";
      break;
    case '>':
      out += "&gt;";
      break;
    case '&':
      out += "&amp;";
      break;
    case '"':
      out += "&quot;";
      break;
    case '\'':
      out += "&apos;";
      break;
    default:
      out += c;
    }
  }
  return out;
}

} // namespace tarnwall::s3
