// The logging library on spdlog.
//
// The logger is deliberately not registered in spdlog's global registry: a
// host may use spdlog itself, and a process may hold two copies of this code
// (a tool linked statically that also loads the shared library), which would
// otherwise collide on the logger's name.
#include "platform/log.h"
#include "platform/strings.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/common/os_log.h"
#include "platform/settings.h"

namespace {

// spdlog's from_str gives "off" for any name it does not know, so a typo
// would silence every line.
bool isLevelName(const std::string& name) {
    return spdlog::level::from_str(name) != spdlog::level::off || name == "off";
}

struct Threshold {
    spdlog::level::level_enum level = spdlog::level::info;
    std::string badEntry;  // the first entry that names no level; "" when none
};

// SPDLOG_LEVEL holds either a level ("debug") or a list such as
// "<log name>=debug,warn": an entry for the log's name (platform/settings.h)
// wins over a bare level. An entry that names no level is passed over.
Threshold thresholdFromEnvironment() {
    const char* env = std::getenv("SPDLOG_LEVEL");
    Threshold t;
    if (env == nullptr) return t;
    std::string text(env);
    bool named = false;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        std::string entry = text.substr(start, end - start);
        std::size_t eq = entry.find('=');
        const std::string value = eq == std::string::npos ? entry : entry.substr(eq + 1);
        const bool applies = eq == std::string::npos ? !named && !entry.empty()
                                                     : entry.substr(0, eq) == platform::platformSettings().logName;
        if (applies && !isLevelName(value)) {
            if (t.badEntry.empty()) t.badEntry = entry;
        } else if (applies) {
            t.level = spdlog::level::from_str(value);
            named = eq != std::string::npos;
        }
        start = end + 1;
    }
    return t;
}

// A log file that logrotate (or a person) renamed or removed: the lines go
// to the file of that name again, opened afresh, at most a second later.
// Opening the new file never creates a folder, and while it cannot be
// opened the lines go on into the old one.
class ReopeningFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit ReopeningFileSink(std::string path) : path_(std::move(path)), file_(std::fopen(path_.c_str(), "ab")) {
        if (file_ == nullptr) throw spdlog::spdlog_ex("cannot open " + path_, errno);
        identity_ = platform::osFileIdentity(path_);
    }
    ~ReopeningFileSink() override { std::fclose(file_); }
    ReopeningFileSink(const ReopeningFileSink&) = delete;
    ReopeningFileSink& operator=(const ReopeningFileSink&) = delete;

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        const auto now = std::chrono::steady_clock::now();
        if (now - lastCheck_ >= std::chrono::seconds(1)) {
            lastCheck_ = now;
            if (platform::osFileIdentity(path_) != identity_) reopen();
        }
        spdlog::memory_buf_t formatted;
        formatter_->format(msg, formatted);
        std::fwrite(formatted.data(), 1, formatted.size(), file_);
    }
    void flush_() override { std::fflush(file_); }

private:
    void reopen() {
        std::FILE* fresh = std::fopen(path_.c_str(), "ab");
        if (fresh == nullptr) return;
        std::fclose(file_);
        file_ = fresh;
        identity_ = platform::osFileIdentity(path_);
    }

    std::string path_;
    std::FILE* file_;  // never null
    std::optional<std::pair<std::uint64_t, std::uint64_t>> identity_;
    std::chrono::steady_clock::time_point lastCheck_ = std::chrono::steady_clock::now();
};

std::shared_ptr<spdlog::sinks::sink> fileSink(const char* file) {
    // spdlog would create the missing folders, as root even under /etc or
    // /usr; a file in a folder that does not exist is a mistake to report.
    std::error_code ec;
    const std::filesystem::path folder = std::filesystem::path(file).parent_path();
    if (!folder.empty() && !std::filesystem::is_directory(folder, ec)) {
        std::fprintf(stderr, "%s: log file %s: the folder %s does not exist; logging to stderr\n",
                     platform::platformSettings().logName, chEscapeText(file).c_str(),
                     chEscapeText(folder.string()).c_str());
        return nullptr;
    }
    try {
        return std::make_shared<ReopeningFileSink>(file);
    } catch (const spdlog::spdlog_ex& e) {
        std::fprintf(stderr, "%s: cannot open log file %s (%s), logging to stderr\n",
                     platform::platformSettings().logName, chEscapeText(file).c_str(), chEscapeText(e.what()).c_str());
        return nullptr;
    }
}

// The syslog priority of a level, as the journal's stream reader expects it
// at the start of a line: trace and debug 7, info 6, warning 4, error 3,
// critical 2.
class JournalPriority final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        static constexpr char kPriority[] = {'7', '7', '6', '4', '3', '2', '6'};
        const auto index = static_cast<std::size_t>(msg.level);
        const char text[] = {'<', index < sizeof kPriority ? kPriority[index] : '6', '>'};
        dest.append(text, text + sizeof text);
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<JournalPriority>(); }
};

// The logger and where its lines go: in journal mode each line is sent to
// the journal with its fields, and the logger only keeps the threshold and
// writes a line the journal did not take.
struct Log {
    std::shared_ptr<spdlog::logger> logger;
    bool journal = false;
};

Log makeLogger() {
    std::shared_ptr<spdlog::sinks::sink> sink;
    const char* file = std::getenv(platform::platformSettings().logFileVariable);
    if (file != nullptr && *file != '\0') sink = fileSink(file);
    bool journal = false;
    if (!sink) {
        sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
        journal = platform::osStderrIsJournal();
    }
    auto logger = std::make_shared<spdlog::logger>(platform::platformSettings().logName, std::move(sink));
    auto formatter = std::make_unique<spdlog::pattern_formatter>();
    if (journal) {
        // The journal stamps each line itself and reads the level from the
        // "<N>" prefix (journalctl -p, colours): the level once, not twice.
        formatter->add_flag<JournalPriority>('*').set_pattern("%*%v");
    } else {
        // UTC, marked as such: the same clock as linkmondctl watch.
        formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
        formatter->set_pattern("%Y-%m-%dT%H:%M:%S.%eZ [%l] %v");
    }
    logger->set_formatter(std::move(formatter));
    const Threshold threshold = thresholdFromEnvironment();
    logger->set_level(threshold.level);
    logger->flush_on(spdlog::level::trace);
    // Once per process: the settings are read again on every reload.
    static std::atomic<bool> warned{false};
    if (!threshold.badEntry.empty() && !warned.exchange(true)) {
        logger->log(spdlog::level::warn,
                    "[Log] SPDLOG_LEVEL: \"{}\" is no level (trace, debug, info, warning, error, critical, off); "
                    "it is ignored",
                    chEscapeText(threshold.badEntry));
    }
    return {std::move(logger), journal};
}

// The logger and the observer are never destroyed: library threads (the
// service's, the group receiver) log until the process is gone, exit handlers
// included.
std::mutex& loggerMutex() {
    static auto* m = new std::mutex;
    return *m;
}
Log& loggerSlot() {  // guarded by loggerMutex()
    static auto* instance = new Log(makeLogger());
    return *instance;
}
// A reference that stays valid for the call even if the settings are
// reloaded meanwhile.
Log logger() {
    std::lock_guard<std::mutex> lock(loggerMutex());
    return loggerSlot();
}

std::mutex& observerMutex() {
    static auto* m = new std::mutex;
    return *m;
}
platform::LogObserver& observer() {  // guarded by observerMutex()
    static auto* o = new platform::LogObserver;
    return *o;
}

std::string formatV(const char* format, std::va_list args) {
    char stackBuffer[512];
    std::va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(stackBuffer, sizeof stackBuffer, format, copy);
    va_end(copy);
    if (n < 0) return std::string("(bad log format) ") + format;
    if (static_cast<std::size_t>(n) < sizeof stackBuffer) return std::string(stackBuffer, static_cast<std::size_t>(n));
    std::vector<char> big(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(big.data(), big.size(), format, args);
    return std::string(big.data(), static_cast<std::size_t>(n));
}

}  // namespace

namespace {

void logV(int level, const char* module, const char* format, std::va_list args) {
    auto lvl = static_cast<spdlog::level::level_enum>(level);
    bool observed;
    {
        std::lock_guard<std::mutex> lock(observerMutex());
        observed = static_cast<bool>(observer());
    }
    const Log log = logger();
    if (!observed && !log.logger->should_log(lvl)) return;

    std::string text = formatV(format, args);
    const char* mod = module != nullptr ? module : "";

    try {
        if (log.logger->should_log(lvl) &&
            !(log.journal && platform::osJournalSend(level, mod, text, platform::LogFields::current())))
            log.logger->log(lvl, "[{}] {}", mod, text);
    } catch (...) {
        // A failing sink must never take the caller down.
    }
    std::lock_guard<std::mutex> lock(observerMutex());
    if (observer()) observer()(level, mod, text);
}

}  // namespace

void SpdLog_ModuleTrace(int level, const char* module, const char* format, ...) {
    if (level < 0 || level >= spdlog::level::off || format == nullptr) return;
    std::va_list args;
    va_start(args, format);
    try {
        logV(level, module, format, args);
    } catch (...) {
        // Out of memory while formatting or setting up: the line is lost, the
        // caller (often half-way through an update) goes on.
    }
    va_end(args);
}

namespace platform {
void reloadLogSettings() {
    Log fresh = makeLogger();
    std::lock_guard<std::mutex> lock(loggerMutex());
    loggerSlot() = std::move(fresh);
}

namespace {
thread_local const LogFields* innermostFields = nullptr;
}  // namespace

LogFields::LogFields(std::vector<Field> fields) : fields_(std::move(fields)), outer_(innermostFields) {
    innermostFields = this;
}

LogFields::~LogFields() { innermostFields = outer_; }

const std::vector<LogFields::Field>& LogFields::current() {
    static const std::vector<Field> none;
    return innermostFields != nullptr ? innermostFields->fields_ : none;
}

LogObserver setLogObserver(LogObserver o) {
    std::lock_guard<std::mutex> lock(observerMutex());
    LogObserver previous = std::move(observer());
    observer() = std::move(o);
    return previous;
}
}  // namespace platform
