#include "progress/progress.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/activity.hpp"
#include "base/fs.hpp"
#include "base/io.hpp"
#include "base/path.hpp"
#include "base/test_point.hpp"
#include "format/format.hpp"

namespace vaulton::progress {
namespace {

constexpr int kBarWidth = 30;
constexpr size_t kMaxNameChars = 20;
constexpr size_t kKeptNameChars = 17;

constexpr std::string_view kGreen = "\033[32m";
constexpr std::string_view kCyan = "\033[36m";
constexpr std::string_view kReset = "\033[0m";
// Back to the start of the line and erase it.
constexpr std::string_view kClearLine = "\r\033[K";

using Clock = std::chrono::steady_clock;

// How often the byte part is redrawn, and how long a message printed after
// ClearLine has before the line may come back.
constexpr auto kPeriod = std::chrono::milliseconds(200);
constexpr auto kHold = std::chrono::seconds(1);
// How far back the rate looks, and how much must have moved in that time
// for a rate to mean anything (not while keys are being derived).
constexpr auto kRateWindow = std::chrono::seconds(3);
constexpr uint64_t kRateMinBytes = 64 * 1024;

// Byte offsets where each code point starts. A byte that cannot start a
// UTF-8 sequence counts as one character of its own, so a cut never falls
// inside a well-formed character.
size_t CharLength(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
  if (i + n > s.size()) return 1;
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

std::string Coloured(std::string_view colour, std::string_view text) {
  if (!format::Current().colourErr) return std::string(text);
  std::string s(colour);
  s += text;
  s += kReset;
  return s;
}

// How long work runs before its bytes are shown. Tests set it through the
// seam PROGRESS_DELAY_MS (base/test_point.hpp), so that the part shows at
// once, or never.
Clock::duration Delay() {
  static const Clock::duration delay = [] {
    const Clock::duration usual = std::chrono::seconds(1);
    const std::optional<std::string> v = testpoint::Value("PROGRESS_DELAY_MS");
    if (!v || v->empty()) return usual;
    char* end = nullptr;
    unsigned long long ms = std::strtoull(v->c_str(), &end, 10);
    if (*end != '\0') return usual;
    return Clock::duration(std::chrono::milliseconds(std::min<unsigned long long>(ms, 1ULL << 40)));
  }();
  return delay;
}

std::string ClockTime(uint64_t seconds) {
  if (seconds >= 3600) return fmt::format("{}:{:02}:{:02}", seconds / 3600, seconds / 60 % 60, seconds % 60);
  return fmt::format("{}:{:02}", seconds / 60, seconds % 60);
}

// The one display of the process: what its line shows, shared by the flow
// that runs the work and the thread that redraws the byte part. The line is
// written with the lock held, so redraws never interleave.
struct Display {
  std::mutex m;
  std::condition_variable cv;
  bool threadStarted = false;

  bool active = false;  // a bar or a Live runs
  bool live = false;    // it is drawn at all
  bool bytes = false;   // with a byte part
  bool drawn = false;   // something stands on the line now
  bool bytesShown = false;
  std::string bar;  // the bar's rendering; empty without a batch
  std::string pass;  // the name of the pass under way, shown before its bytes; empty when none
  Clock::time_point start;
  Clock::time_point holdUntil;
  int64_t offset = 0;  // bytes done = activity::InputRead() + offset
  uint64_t total = 0;  // 0 when not known
  uint64_t expectedBase = 0;  // activity::Expected() when the work began

  // The total given, or else what the work has announced since it began.
  uint64_t Total() const { return total > 0 ? total : activity::Expected() - expectedBase; }
  uint64_t drawnDone = 0;  // the bytes done the line shows
  std::deque<std::pair<Clock::time_point, uint64_t>> samples;

  uint64_t Done() const {
    const int64_t done = static_cast<int64_t>(activity::InputRead()) + offset;
    const auto d = static_cast<uint64_t>(std::max<int64_t>(done, 0));
    const uint64_t all = Total();
    return all > 0 ? std::min(d, all) : d;
  }

  // Once it has lasted long enough, and as long as anything is left to read
  // (a part once shown stays to the end).
  bool ShowBytes(Clock::time_point now, uint64_t done) const {
    const uint64_t all = Total();
    return bytes && now - start >= Delay() && (bytesShown || all == 0 || done < all);
  }

  double Rate(Clock::time_point now, uint64_t done) {
    samples.emplace_back(now, done);
    while (samples.size() > 2 && now - samples[1].first >= kRateWindow) samples.pop_front();
    const auto& [then, was] = samples.front();
    const double seconds = std::chrono::duration<double>(now - then).count();
    if (seconds < 0.5 || done < was + kRateMinBytes) return 0;
    return static_cast<double>(done - was) / seconds;
  }

  // The whole line, from its start.
  std::string Line(Clock::time_point now) {
    std::string line = bar.empty() ? std::string(kClearLine) : bar;
    const uint64_t done = Done();
    if (ShowBytes(now, done)) {
      if (!bar.empty()) line += "  ";
      if (!pass.empty()) line += pass + "  ";
      line += RenderBytes(done, Total(), Rate(now, done));
      bytesShown = true;
      drawnDone = done;
    }
    return line;
  }

  // The line is drawn only on a terminal (or where forced); elsewhere, such
  // as a log file, it would only pile up redraws.
  void Write(std::string_view text) const {
    if (live) (void)io::WriteAll(STDERR_FILENO, text, "progress");
  }

  void Draw(Clock::time_point now) {
    if (!live) return;
    Write(Line(now));
    drawn = true;
  }

  void Erase() {
    Write(kClearLine);
    drawn = false;
  }

  void Begin(std::string barLine, bool withBytes, uint64_t bytesTotal, bool drawing) {
    active = true;
    live = drawing;
    bytes = withBytes;
    drawn = false;
    bytesShown = false;
    bar = std::move(barLine);
    pass.clear();
    start = Clock::now();
    holdUntil = start;
    offset = -static_cast<int64_t>(activity::InputRead());
    total = bytesTotal;
    expectedBase = activity::Expected();
    samples.assign(1, {start, 0});
    if (live && bytes) StartThread();
  }

  void StartThread() {
    if (threadStarted) return;
    try {
      std::thread([this] { Run(); }).detach();
      threadStarted = true;
    } catch (const std::system_error&) {
      // Without it the line shows what the flow itself draws.
    }
  }

  void Run() {
    // The seam fails an allocation on this thread, which catches nothing:
    // the process-wide handler ends the run.
    if (testpoint::Value("FAIL_ALLOC") == "progress") throw std::bad_alloc();
    std::unique_lock lock(m);
    for (;;) {
      cv.wait_for(lock, kPeriod);
      if (!active || !live || !bytes) continue;
      const auto now = Clock::now();
      const uint64_t done = Done();
      // Nothing new: the line stays as it is.
      if (now < holdUntil || !ShowBytes(now, done) || (drawn && bytesShown && done == drawnDone)) continue;
      Draw(now);
    }
  }
};

// Never destroyed: its thread may still be waiting when the process ends.
Display& TheDisplay() {
  static Display* d = new Display;
  return *d;
}

}  // namespace

std::string truncate(std::string_view name) {
  size_t chars = 0;
  size_t cut = 0;  // byte offset after the 17th character
  for (size_t i = 0; i < name.size(); i += CharLength(name, i)) {
    ++chars;
    if (chars == kKeptNameChars) cut = i + CharLength(name, i);
  }
  if (chars <= kMaxNameChars) return std::string(name);
  return std::string(name.substr(0, cut)) + "...";
}

std::string HumanSize(uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double v = static_cast<double>(bytes) / 1024;
  size_t u = 0;
  while (v >= 1024 && u + 1 < std::size(kUnits)) {
    v /= 1024;
    ++u;
  }
  return fmt::format("{:.1f} {}", v, kUnits[u]);
}

std::string RenderBytes(uint64_t done, uint64_t total, double bytesPerSecond) {
  std::string s = HumanSize(done);
  if (total > 0) s += " / " + HumanSize(total);
  if (bytesPerSecond > 0) {
    s += "  " + HumanSize(static_cast<uint64_t>(bytesPerSecond)) + "/s";
    if (total > 0 && done <= total) {
      const double left = static_cast<double>(total - done) / bytesPerSecond;
      if (left < 100.0 * 3600) s += "  " + ClockTime(static_cast<uint64_t>(left + 0.5)) + " left";
    }
  }
  return s;
}

uint64_t SizeOf(const std::string& path) {
  auto st = fs::Lstat(path);
  if (!st || !S_ISREG(st->st_mode)) return 0;
  return static_cast<uint64_t>(st->st_size);
}

uint64_t InputSize(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  const off_t at = ::lseek(fd, 0, SEEK_CUR);
  if (at < 0 || at > st.st_size) return 0;
  return static_cast<uint64_t>(st.st_size - at);
}

Bar Bar::New(int total, std::string_view description) {
  Bar b;
  b.total_ = total;
  b.description_ = std::string(description);
  Display& d = TheDisplay();
  {
    std::lock_guard lock(d.m);
    d.Begin(b.Render(), false, 0, format::Current().liveErr);
  }
  b.draw();
  return b;
}

Bar Bar::New(const std::vector<uint64_t>& sizes, std::string_view description) {
  Bar b;
  b.total_ = static_cast<int>(sizes.size());
  b.description_ = std::string(description);
  b.before_.reserve(sizes.size() + 1);
  uint64_t sum = 0;
  b.before_.push_back(0);
  for (uint64_t size : sizes) b.before_.push_back(sum += size);
  Display& d = TheDisplay();
  {
    std::lock_guard lock(d.m);
    d.Begin(b.Render(), true, sum, format::Current().liveErr);
  }
  b.draw();
  return b;
}

void Bar::Update(const Name& p) {
  description_ = truncate(Name(path::Base(p.raw())).shown());
  ++current_;
  // The files before this one count as done, however much of them was read.
  if (current_ >= 1 && static_cast<size_t>(current_) < before_.size()) {
    Display& d = TheDisplay();
    std::lock_guard lock(d.m);
    d.offset = static_cast<int64_t>(before_[static_cast<size_t>(current_) - 1]) -
               static_cast<int64_t>(activity::InputRead());
  }
  draw();
}

void Bar::Finish() {
  Display& d = TheDisplay();
  std::lock_guard lock(d.m);
  d.Erase();
  d.active = false;
}

void Pass(std::string_view name, uint64_t total) {
  Display& d = TheDisplay();
  std::lock_guard lock(d.m);
  if (!d.active) return;
  d.pass = name;
  d.offset = -static_cast<int64_t>(activity::InputRead());
  d.total = total;
  d.expectedBase = activity::Expected();
  d.samples.assign(1, {Clock::now(), 0});
  d.drawnDone = 0;
  // A part shown for the pass before goes on showing, now for this one.
  if (d.drawn && d.bytesShown) d.Draw(Clock::now());
}

void ClearLine() {
  Display& d = TheDisplay();
  std::lock_guard lock(d.m);
  if (!d.active || !(d.drawn || !d.bar.empty())) return;
  d.Erase();
  d.holdUntil = Clock::now() + kHold;
}

std::string Bar::Render() const {
  int done = std::clamp(current_, 0, std::max(total_, 0));
  std::string line(kClearLine);
  line += '[';
  if (total_ <= 0 || done >= total_) {
    line += Coloured(kGreen, std::string(kBarWidth, '='));
  } else {
    int filled = done * kBarWidth / total_;
    line += Coloured(kGreen, std::string(static_cast<size_t>(filled), '=') + ">");
    line += std::string(static_cast<size_t>(kBarWidth - filled - 1), ' ');
  }
  line += "] ";
  line += std::to_string(current_) + "/" + std::to_string(total_);
  line += ' ';
  line += Coloured(kCyan, description_);
  return line;
}

void Bar::draw() const {
  Display& d = TheDisplay();
  std::lock_guard lock(d.m);
  d.bar = Render();
  d.holdUntil = Clock::now();
  d.Draw(d.holdUntil);
}

Live::Live(uint64_t total, bool writesStandardOutput) {
  const bool drawing = format::Current().liveErr && !(writesStandardOutput && ::isatty(STDOUT_FILENO) == 1);
  Display& d = TheDisplay();
  {
    std::lock_guard lock(d.m);
    d.Begin("", true, total, drawing);
    const auto now = Clock::now();
    if (d.ShowBytes(now, d.Done())) d.Draw(now);
  }
  if (!drawing) return;
  // Runs while the other threads go on: a thread that ends the run while it
  // holds the display (its write failed) leaves the line as it is.
  erase_ = guard::Cleanup([&d] {
    std::unique_lock lock(d.m, std::try_to_lock);
    if (!lock.owns_lock() || !d.drawn) return;
    d.Erase();
    d.active = false;
  });
}

Live::~Live() {
  erase_.Dismiss();
  Display& d = TheDisplay();
  std::lock_guard lock(d.m);
  if (d.drawn) d.Erase();
  d.active = false;
}

}  // namespace vaulton::progress
