/*
 * Reads a download XML file whole, parses it and answers lookups by walking down from the root
 * element along a backslash-separated path. Load comes first: it resets the document, the root
 * pointer and the error text that the lookups share. Find does the walking for them and tells a
 * miss on the way from a miss at the last name, which ReadElementList needs to let an optional
 * list be absent. A lookup that succeeds does not clear an earlier error text.
 */
#include "config/option_file_parser.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "config/xml_number.h"
#include "platform/files.h"

namespace {

// A fixed set, so the result does not depend on the locale, and a negative char from UTF-8 text
// does no harm as it would with isspace.
bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string Trim(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && IsSpace(text[begin]))
        ++begin;
    while (end > begin && IsSpace(text[end - 1]))
        --end;
    return std::string(text.substr(begin, end - begin));
}

const tinyxml2::XMLElement* FirstChildNamed(const tinyxml2::XMLElement* parent,
                                            std::string_view name) {
    // A null parent is a plain miss, which lets Find start from the null root of a document that
    // was not loaded.
    if (parent == nullptr)
        return nullptr;
    // Names are compared exactly; a view is not zero-terminated, so compare by hand.
    for (const tinyxml2::XMLElement* child = parent->FirstChildElement(); child != nullptr;
         child = child->NextSiblingElement()) {
        if (std::string_view(child->Name()) == name)
            return child;
    }
    return nullptr;
}

}  // namespace

// Only the first child node counts: <a>x<b/>y</a> gives "x", while <a><b/>x</a> gives an empty
// text, as does an element that starts with a comment.
std::string ElementText(const tinyxml2::XMLElement& element) {
    const tinyxml2::XMLNode* first = element.FirstChild();
    if (first == nullptr || first->ToText() == nullptr || first->Value() == nullptr)
        return {};
    return first->Value();
}

// White space collapsed, as the download files were always read.
COptionFileParser::COptionFileParser() : document_(true, tinyxml2::COLLAPSE_WHITESPACE) {}

COptionFileParser::~COptionFileParser() = default;

bool COptionFileParser::Load(const std::string& path) {
    lastError_.clear();
    // root_ points into document_, so it is dropped before Clear frees the nodes.
    root_ = nullptr;
    document_.Clear();
    if (!platform::FileExists(path)) {
        lastError_ = path + " doesn't exist";
        return false;
    }
    if (!LoadDocument(path)) {
        // A failed parse can leave part of a tree behind; it is thrown away, and root_ is still
        // null, so later lookups miss.
        document_.Clear();
        lastError_ = kLoadFailedText;
        return false;
    }
    root_ = document_.FirstChildElement();
    return true;
}

bool COptionFileParser::LoadDocument(const std::string& path) {
    // A folder, a pipe or a device is no download file: reading one would fail late or wait
    // forever.
    const platform::UniqueFd file = platform::OpenRegularFile(path);
    if (!file)
        return false;
    const int fd = file.Get();
    bool ok = false;
    struct stat st {};
    // The size is taken from the open descriptor, so it belongs to the file that is read even if
    // the path is replaced meanwhile. The sign is checked before the cast, which would turn a
    // negative size into a huge one.
    if (::fstat(fd, &st) == 0 && st.st_size >= 0 &&
        static_cast<std::uint64_t>(st.st_size) <= kMaxDownloadFileSize) {
        try {
            std::string bytes;
            bytes.resize(static_cast<std::size_t>(st.st_size));
            std::size_t done = 0;
            // read may deliver less than asked, so it goes on from done. An error or an early end
            // of file leaves done short of the size, and the load then fails rather than parse a
            // cut text.
            while (done < bytes.size()) {
                const ssize_t got = ::read(fd, bytes.data() + done, bytes.size() - done);
                if (got < 0 && errno == EINTR)
                    continue;
                if (got <= 0)
                    break;
                done += static_cast<std::size_t>(got);
            }
            ok = done == bytes.size() &&
                 document_.Parse(bytes.data(), bytes.size()) == tinyxml2::XML_SUCCESS;
        } catch (const std::bad_alloc&) {
            ok = false;  // a file this size should never get near the limit, but memory can
        }
    }
    return ok;
}

const char* COptionFileParser::RootName() const {
    return root_ != nullptr ? root_->Name() : nullptr;
}

void COptionFileParser::SetMissing(std::string_view name) {
    lastError_ = std::string(name) + " is missing";
}

// For "\configuration\bootloaderimage" the leading backslash is dropped, the loop finds
// configuration below the root and the last step finds bootloaderimage in it. Without
// configuration the miss is Intermediate, without bootloaderimage it is Final.
const tinyxml2::XMLElement* COptionFileParser::Find(std::string_view path, Miss* miss) {
    *miss = Miss::None;
    if (path.starts_with('\\'))
        path.remove_prefix(1);
    const tinyxml2::XMLElement* current = root_;
    // Each round handles a name that has a backslash after it; the last name is left for the step
    // below. An empty name stops the loop.
    for (std::size_t sep = path.find('\\'); sep != std::string_view::npos && sep > 0;
         sep = path.find('\\')) {
        const std::string_view segment = path.substr(0, sep);
        current = FirstChildNamed(current, segment);
        if (current == nullptr) {
            SetMissing(segment);
            *miss = Miss::Intermediate;
            return nullptr;
        }
        path.remove_prefix(sep + 1);
    }
    // Nothing is left for the empty path, which means the root, or after a trailing backslash,
    // which means the element just found.
    if (!path.empty()) {
        current = FirstChildNamed(current, path);
        if (current == nullptr) {
            SetMissing(path);
            *miss = Miss::Final;
            return nullptr;
        }
    }
    if (current == nullptr)
        *miss = Miss::Final;  // the empty path of a document without root
    return current;
}

std::string COptionFileParser::GetElementText(std::string_view path, std::string_view childName) {
    Miss miss;
    const tinyxml2::XMLElement* element = Find(path, &miss);
    if (element == nullptr)
        return {};
    const tinyxml2::XMLElement* child = FirstChildNamed(element, childName);
    if (child == nullptr) {
        SetMissing(childName);
        return {};
    }
    return Trim(ElementText(*child));
}

std::string COptionFileParser::GetAttribute(std::string_view path, const std::string& name) {
    Miss miss;
    const tinyxml2::XMLElement* element = Find(path, &miss);
    if (element == nullptr)
        return {};
    const char* value = element->Attribute(name.c_str());
    return value != nullptr ? std::string(value) : std::string();
}

std::uint32_t COptionFileParser::GetAttributeNumber(std::string_view path,
                                                    const std::string& name) {
    return ParseXmlNumber(GetAttribute(path, name));
}

bool COptionFileParser::ReadElementList(std::string_view path,
                                        const std::vector<std::string>& attributeNames,
                                        std::vector<ElementRecord>& records, bool required) {
    Miss miss;
    const tinyxml2::XMLElement* element = Find(path, &miss);
    // An optional list that is absent gives true, yet LastError() still names it as missing.
    if (element == nullptr)
        return miss == Miss::Final && !required;
    records.clear();
    for (const tinyxml2::XMLElement* child = element->FirstChildElement(); child != nullptr;
         child = child->NextSiblingElement()) {
        ElementRecord record;
        record.element = child->Name();
        for (const std::string& name : attributeNames) {
            const char* value = child->Attribute(name.c_str());
            // Absent attributes are entered too, so every requested name has a key in the map.
            record.attributes[name] = value != nullptr ? value : "";
        }
        record.text = ElementText(*child);
        records.push_back(std::move(record));
    }
    return true;
}
