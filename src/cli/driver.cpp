// The program's run, step by step: the only place that prints and chooses the exit status.
#include "driver.hpp"

#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "desktop/desktop.hpp"
#include "files/confinement.hpp"
#include "files/convert_file.hpp"
#include "files/platform_file.hpp"
#include "messages.hpp"
#include "platform_console.hpp"

namespace palmconv {

namespace {

// How far a run has come: what a person at the desktop should see, and what to report should
// memory run out at this step.
struct Progress {
    bool person_at_desktop = false;
    Outcome without_memory = Outcome::file_not_found;
    std::string input;  // the input's path, once known
    Reason why;         // why the run was refused, where it was
};

// The run's progress, for the end it takes when memory runs out.
Progress* progress_of_run = nullptr;

// Ends the run where memory ran out, without throwing: at the tightest limits there is not even
// memory for an exception. What the run had begun of an output is undone first.
[[noreturn]] void end_without_memory() {
    platform::abandon_outputs();
    const Report& report = report_for(progress_of_run != nullptr ? progress_of_run->without_memory
                                                                 : Outcome::file_not_found);
    if (report.channel != Channel::none) {
        std::FILE* stream = report.channel == Channel::standard_error ? stderr : stdout;
        std::fputs(report.message, stream);
        std::fputs(report.line_end, stream);
        std::fflush(stream);
    }
    if (report.channel == Channel::standard_output && progress_of_run != nullptr) {
        std::fputs("palmconv: ", stderr);
        std::fputs(progress_of_run->input.c_str(), stderr);
        std::fputs(": ", stderr);
        std::fputs(no_memory_words, stderr);
        std::fputs("\n", stderr);
        std::fflush(stderr);
    }
    std::_Exit(report.status);
}

// `text` with the bytes a terminal would act on written out as \xNN: a control character, and
// the two bytes of a UTF-8 C1 control (U+0080 to U+009F), so that no name can move the cursor,
// recolour the terminal or end the line.
std::string shown_safely(const std::string& text) {
    std::string shown;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const bool c1 = c == 0xc2 && i + 1 < text.size() &&
                        static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(text[i + 1]) <= 0x9f;
        if (c >= 0x20 && c != 0x7f && !c1) {
            shown += text[i];
            continue;
        }
        for (std::size_t n = c1 ? 2 : 1; n > 0; --n, ++i) {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(text[i]));
            shown += escaped;
        }
        --i;
    }
    return shown;
}

// Says why the run was refused, on standard error: "palmconv: PATH: REASON".
void print_reason(const std::string& input, const std::string& reason) {
    if (reason.empty()) return;
    const std::string line = "palmconv: " + shown_safely(input + ": " + reason) + "\n";
    const std::string shown = console::for_console(line);
    std::fwrite(shown.data(), 1, shown.size(), stderr);
    std::fflush(stderr);
}

Outcome convert(int argc, char** argv, Progress& progress) {
    std::string path;
    if (argc == 2) {
        path = argv[1];
    } else {
        progress.person_at_desktop = true;
        desktop::Choice choice = desktop::choose_input();
        if (!choice.could_ask) return Outcome::no_chooser;
        if (choice.path.empty()) return Outcome::nothing_chosen;
        path = std::move(choice.path);
    }
    progress.input = path;

    std::string output;
    std::string left_behind;
    // Once the input is open, before its first byte is read, the run confines itself: a file
    // that takes over the converter can reach no more than the conversion does.
    const auto confine = [&progress](const std::string& output_path) {
        desktop::prepare_for_confinement(output_path, progress.person_at_desktop);
        platform::confine(output_path);
    };
    const Outcome outcome = convert_file(path, nullptr, output, progress.without_memory,
                                         &left_behind, confine, &progress.why);
    if (!left_behind.empty()) {
        std::fputs(left_behind_note, stderr);
        std::fputs(left_behind.c_str(), stderr);
        std::fputs("\n", stderr);
    }
    if (outcome != Outcome::converted) return outcome;
    desktop::launch(output, progress.person_at_desktop);
    return Outcome::converted;
}

}  // namespace

int run(int argc, char** argv) {
    Progress progress;
    progress_of_run = &progress;
    std::set_new_handler(end_without_memory);
    platform::prepare_process();
    progress.person_at_desktop = desktop::take_desktop_mark();
    Outcome outcome;
    try {
        outcome = convert(argc, argv, progress);
    } catch (const std::bad_alloc&) {
        // Everything the run had open was closed and discarded on the way out.
        outcome = progress.without_memory;
        progress.why = Reason{};
        progress.why.kind = ReasonKind::no_memory;
    }
    const Report& report = report_for(outcome);
    if (report.channel == Channel::none) {
        desktop::finish();
        return report.status;
    }
    std::FILE* stream = report.channel == Channel::standard_error ? stderr : stdout;
    std::fputs(report.message, stream);
    std::fputs(report.line_end, stream);
    std::fflush(stream);
    if (report.channel == Channel::standard_output) {
        try {
            const std::string reason = describe(progress.why);
            print_reason(progress.input, reason);
            desktop::show_failure(report.message, shown_safely(reason), progress.person_at_desktop);
        } catch (const std::bad_alloc&) {
            // The message is printed; without memory there is no window to show it in.
        }
    }
    desktop::finish();
    return report.status;
}

}  // namespace palmconv
