// Just enough XML for object-storage answers: their bodies are flat records
// (<Contents><Key>..</Key>..</Contents>) without mixed content, so elements
// are found by name; no DTD, no namespaces beyond ignoring attributes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarnwall::s3 {

// The raw inner text of every element named Tag in Xml, in order, nested or
// not (<Tag/> gives ""). Element names are matched exactly.
std::vector<std::string_view> XmlElements(std::string_view Xml, std::string_view Tag);
// The decoded text of the first element named Tag, or "" when there is none.
std::string XmlFirst(std::string_view Xml, std::string_view Tag);
// Entities (&amp; &lt; &gt; &quot; &apos; &#N; &#xN;) decoded.
std::string XmlDecode(std::string_view Text);
// <, >, &, " and ' written as entities.
std::string XmlEscape(std::string_view Text);

} // namespace tarnwall::s3
