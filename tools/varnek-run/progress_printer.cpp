/*
 * Shows a progress table on a stream from a thread of its own, either redrawn in place on a
 * terminal or as plain lines for changed rows. Message only queues text; Loop calls Draw, which
 * takes the queue and a snapshot and passes both to DrawTerminal or DrawPlain. Two locks divide
 * the state: lock_ guards the queue and the stop flag, drawLock_ what has been drawn and the
 * frozen snapshot. Where both are needed, drawLock_ is taken first. Stop ends the thread and then
 * draws once more from the caller's thread.
 */
#include "progress_printer.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "app/job/colours.h"

namespace {

// The pause after each pass of Loop; 100 ms gives at most ten drawings a second.
constexpr std::chrono::milliseconds kDrawInterval{100};

// The defaults hold when the stream has no window size to ask for, or reports zero.
struct TerminalSize {
    int columns = 80;
    int lines = 24;
};

TerminalSize SizeOf(std::FILE* out) {
    TerminalSize size;
    winsize ws{};
    if (::ioctl(::fileno(out), TIOCGWINSZ, &ws) == 0) {
        if (ws.ws_col > 0)
            size.columns = ws.ws_col;
        if (ws.ws_row > 0)
            size.lines = ws.ws_row;
    }
    return size;
}

// A text that fills its column still gets one space, so neighbouring cells cannot run together:
// "COM5" in 16 becomes 16 bytes, while a text of 16 bytes becomes 17.
std::string Pad(const std::string& text, std::size_t width) {
    std::string cell = text;
    if (cell.size() < width)
        cell.append(width - cell.size(), ' ');
    else
        cell += ' ';
    return cell;
}

// The three short cells, padded to their columns.
std::string RowHead(const job::ProgressTable::Row& row) {
    // The widths 4, 16 and 7 match the heading in DrawTerminal, where "Download Information"
    // begins after 27 characters; change them together.
    return Pad(row.cells[job::ProgressTable::kColumnPos], 4) +
           Pad(row.cells[job::ProgressTable::kColumnCom], 16) +
           Pad(row.cells[job::ProgressTable::kColumnPercent], 7);
}

bool IsEmpty(const job::ProgressTable::Row& row) {
    for (const auto& cell : row.cells) {
        if (!cell.empty())
            return false;
    }
    return true;
}

// Cut to width characters (bytes: the texts are 8-bit).
std::string Fit(const std::string& text, std::size_t width) {
    return text.size() <= width ? text : text.substr(0, width);
}

// Broken into lines of at most width characters, so nothing of a message is lost.
std::string Wrap(const std::string& text, std::size_t width) {
    // The loop below would give nothing for an empty message, which must still take up a line.
    if (text.empty())
        return "\n";
    std::string lines;
    // With width 20, a message of 45 bytes becomes lines of 20, 20 and 5. A width of 0 would never
    // end; DrawTerminal passes at least 20.
    for (std::size_t at = 0; at < text.size(); at += width)
        lines += text.substr(at, width) + "\n";
    return lines;
}

// Appends the lines of text without their line ends: "a\r\n\nb\n" gives "a", "" and "b". Empty
// lines inside are kept, but the end of a final newline adds none, and an empty text adds nothing.
void SplitLines(const std::string& text, std::vector<std::string>& lines) {
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty() || end < text.size())
            lines.push_back(line);
        start = end + 1;
    }
}

}  // namespace

ProgressPrinter::ProgressPrinter(job::ProgressTable& table, std::FILE* out, bool terminal,
                                 std::function<int()> rowsInUse)
    : table_(table), out_(out), terminal_(terminal), rowsInUse_(std::move(rowsInUse)) {}

// The thread runs on this object's members, so it has to be joined before they go.
ProgressPrinter::~ProgressPrinter() {
    Stop();
}

std::string ProgressPrinter::FormatRow(const job::ProgressTable::Row& row) {
    std::string line = RowHead(row) + row.cells[job::ProgressTable::kColumnInfo];
    while (!line.empty() && line.back() == ' ')
        line.pop_back();
    return line;
}

const char* ProgressPrinter::ColourCode(std::uint32_t colour) {
    if (colour == job::kColourBlue)
        return "\033[34m";
    if (colour == job::kColourRed)
        return "\033[31m";
    return "";
}

void ProgressPrinter::Start() {
    std::lock_guard<std::mutex> guard(lock_);
    // Assigning to a thread that is still joinable would terminate the program, so a second Start
    // does nothing; nor does one after Stop.
    if (thread_.joinable() || stop_)
        return;
    thread_ = std::thread(&ProgressPrinter::Loop, this);
}

void ProgressPrinter::Message(const std::string& text) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        SplitLines(text, messages_);
    }
    wake_.notify_all();
}

void ProgressPrinter::Stop() {
    {
        // Only the first caller gets past this block. The lock is given up before the join because
        // Loop needs it to see stop_; holding it would leave both waiting for each other.
        std::lock_guard<std::mutex> guard(lock_);
        if (stop_)
            return;
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
    // With the thread gone, this picks up messages and table changes that came after its last
    // pass.
    Draw(true);
}

void ProgressPrinter::Freeze(const job::ProgressTable::Snapshot& snapshot) {
    // Waits for a drawing in progress, so once Freeze returns no drawing reads the table until
    // Thaw.
    std::lock_guard<std::mutex> draw(drawLock_);
    frozen_ = snapshot;
}

void ProgressPrinter::Thaw() {
    std::lock_guard<std::mutex> draw(drawLock_);
    frozen_.reset();
}

void ProgressPrinter::Loop() {
    std::uint64_t seen = 0;
    for (;;) {
        {
            // Held only for the check: Message and Stop need lock_ while this thread waits on the
            // table.
            std::unique_lock<std::mutex> guard(lock_);
            if (stop_)
                return;
        }
        // A change of the table or a message wakes the drawing; the list is drawn at most
        // every kDrawInterval however fast the jobs write.
        seen = table_.WaitForChange(seen, 250);
        Draw(false);
        std::unique_lock<std::mutex> guard(lock_);
        // The condition is stop_ alone, so Stop cuts the pause short and other wake-ups do not.
        wake_.wait_for(guard, kDrawInterval, [this] { return stop_; });
    }
}

void ProgressPrinter::Draw(bool final) {
    std::lock_guard<std::mutex> draw(drawLock_);
    const job::ProgressTable::Snapshot snapshot = frozen_ ? *frozen_ : table_.Take();
    // The count indexes snapshot.rows, printed_ and everPrinted_, so it is held within 0 and kRows
    // whatever the callback returns; without a callback no rows are drawn.
    const int rows = std::clamp(rowsInUse_ ? rowsInUse_() : 0, 0, job::ProgressTable::kRows);
    std::vector<std::string> messages;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Taking the whole queue at once means each message is drawn once and Message is not held
        // up by the output.
        messages.swap(messages_);
    }
    // The first drawing gets through because drawnRows_ starts at -1, which rows cannot be after
    // the clamp.
    if (!final && messages.empty() && snapshot.version == drawnVersion_ && rows == drawnRows_)
        return;
    drawnVersion_ = snapshot.version;
    drawnRows_ = rows;
    if (terminal_) {
        DrawTerminal(snapshot, rows, messages);
    } else {
        DrawPlain(snapshot, rows, messages);
    }
    std::fflush(out_);
}

void ProgressPrinter::DrawTerminal(const job::ProgressTable::Snapshot& snapshot, int rows,
                                   std::vector<std::string>& messages) {
    const TerminalSize size = SizeOf(out_);
    // One column stays free so that a full line does not make the terminal wrap, which would upset
    // the line count: 80 columns give 79.
    const std::size_t width = static_cast<std::size_t>(std::max(size.columns - 1, 20));
    std::string frame;
    // Back to where the list began, and everything below it away.
    if (drawnLines_ > 0)
        frame += "\033[" + std::to_string(drawnLines_) + "F";
    frame += "\033[J";
    for (const std::string& message : messages)
        frame += Wrap(message, width);

    // Counts the heading, the rows and the "more rows" line, but not the messages: the next
    // drawing goes back only to the heading, so messages stay above it.
    int lines = 0;
    frame += Fit("Pos COM             %      Download Information", width) + "\n";
    ++lines;
    // A list taller than the terminal cannot be redrawn in place: show what fits.
    const int room = std::max(size.lines - 3, 1);
    // With 24 lines, room is 21; heading, 21 rows and the "more rows" line make 23, leaving one
    // for the cursor.
    const int shown = std::min(rows, room);
    for (int r = 0; r < shown; ++r) {
        const job::ProgressTable::Row& row = snapshot.rows[r];
        // Texts are cut before the colour codes are added, so the codes neither use up width nor
        // get cut in half.
        std::string head = Fit(RowHead(row), width);
        std::string info;
        if (head.size() < width)
            info = Fit(row.cells[job::ProgressTable::kColumnInfo], width - head.size());
        const char* colour = ColourCode(row.colour);
        if (*colour != '\0' && !info.empty()) {
            frame += head + colour + info + "\033[0m\n";
        } else {
            frame += head + info + "\n";
        }
        ++lines;
    }
    if (shown < rows) {
        frame += Fit("... " + std::to_string(rows - shown) + " more rows", width) + "\n";
        ++lines;
    }
    drawnLines_ = lines;
    std::fputs(frame.c_str(), out_);
}

void ProgressPrinter::DrawPlain(const job::ProgressTable::Snapshot& snapshot, int rows,
                                std::vector<std::string>& messages) {
    for (const std::string& message : messages)
        std::fprintf(out_, "%s\n", message.c_str());
    for (int r = 0; r < rows; ++r) {
        const job::ProgressTable::Row& row = snapshot.rows[r];
        // The progress bar's share is not printed here: only texts and colour count.
        if (everPrinted_[r] && row.cells == printed_[r].cells && row.colour == printed_[r].colour)
            continue;
        // A row that has had no text yet is passed over; once printed, its emptying is a change
        // and gets a line of its own below.
        if (!everPrinted_[r] && IsEmpty(row))
            continue;
        printed_[r] = row;
        everPrinted_[r] = true;
        if (IsEmpty(row)) {
            std::fprintf(out_, "(row %d emptied)\n", r + 1);
        } else {
            std::fprintf(out_, "%s\n", FormatRow(row).c_str());
        }
    }
}
