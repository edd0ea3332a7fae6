#pragma once
// The XML document holder of the download XML file: loads the file and answers lookups by
// a backslash-separated element path ("\configuration\bootloaderimage") that starts at the
// root element's children. The empty path names the root element itself.
//
// Every lookup that misses an element sets LastError() to "<name> is missing" with the first
// element name not found; a missing attribute sets nothing. Not thread-safe: used on one
// thread while a file is chosen, before any download job exists.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <tinyxml2.h>

// One listed element: exactly the requested attributes (absent ones as empty texts) and
// the element's text (its first child node when that is a text node, else empty).
struct ElementRecord {
    std::string element;  // the child's element name
    std::map<std::string, std::string> attributes;
    std::string text;
};

// Largest download XML file read: real ones are a few kilobytes, and a file beyond this is
// refused before any of it is held in memory.
inline constexpr std::uint64_t kMaxDownloadFileSize = 64 * 1024 * 1024;

// What Load says of a file that is there but cannot be loaded.
inline constexpr char kLoadFailedText[] = "load config file fail";

class COptionFileParser {
  public:
    COptionFileParser();
    virtual ~COptionFileParser();
    COptionFileParser(const COptionFileParser&) = delete;
    COptionFileParser& operator=(const COptionFileParser&) = delete;

    // True when the file exists, is a regular file of at most kMaxDownloadFileSize bytes and
    // parses. On false LastError() is "<path> doesn't exist" or "load config file fail" (also
    // when memory runs out), and no document is usable (lookups
    // behave as for a document without elements) until the next successful Load.
    bool Load(const std::string& path);

    // Text of the first child element named childName of the element at path, trimmed of
    // white space at both ends; empty when either element is missing.
    std::string GetElementText(std::string_view path, std::string_view childName);

    // Value of the attribute as the XML library returns it (not trimmed); empty when the
    // element or the attribute is missing.
    std::string GetAttribute(std::string_view path, const std::string& name);

    // The attribute read with ParseXmlNumber; 0 when the element or the attribute is missing.
    std::uint32_t GetAttributeNumber(std::string_view path, const std::string& name);

    // One record per child element of the element at path, in document order, whatever the
    // children are named (comments and text between them are skipped). When the element at
    // path itself is missing: false if required, else true with records untouched. A missing
    // element earlier in the path always gives false.
    bool ReadElementList(std::string_view path, const std::vector<std::string>& attributeNames,
                         std::vector<ElementRecord>& records, bool required);

    const std::string& LastError() const { return lastError_; }

    // Name of the root element (the document's first element); null when there is none.
    const char* RootName() const;

  private:
    bool LoadDocument(const std::string& path);
    enum class Miss { None, Intermediate, Final };
    const tinyxml2::XMLElement* Find(std::string_view path, Miss* miss);
    void SetMissing(std::string_view name);

    tinyxml2::XMLDocument document_;
    const tinyxml2::XMLElement* root_ = nullptr;
    std::string lastError_;
};

// Text of an element as the download file means it: its first child node when that is a
// text node, else empty.
std::string ElementText(const tinyxml2::XMLElement& element);
