// The C interface, through the shared library as a program loads it.
#include "palmconv.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pdb_builder.hpp"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// The golden folder: its "decode" subfolder holds databases each beside the .hdb it must convert
// to, and its "reject" subfolder holds databases the library must refuse.
const fs::path golden = PALMCONV_GOLDEN_DIR;

// Reads a whole file as bytes; a file that cannot be opened gives an empty vector, since the
// iterator range is then empty.
Bytes read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), {});
}

// std::ofstream opens with truncation, so an older, longer file at the path is replaced, not
// overwritten in part.
void write_file(const fs::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// Only .pdb files are taken, so the expected .hdb files beside them are skipped; sorting keeps the
// order of inputs, and so of failure messages, fixed from run to run.
std::vector<fs::path> inputs_in(const char* folder) {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(golden / folder)) {
        if (e.path().extension() == ".pdb") found.push_back(e.path());
    }
    std::sort(found.begin(), found.end());
    return found;
}

// A database of `records` records of `record_size` bytes each.
Bytes database(std::size_t records, std::size_t record_size) {
    palmconv::testing::PdbDescription d;
    // A 78-byte header, 8 bytes a record-list entry and 2 bytes after the list: for database(3,
    // 5000) the list ends at 78 + 24 + 2 = 104, the records start at 104, 5104 and 10104, and the
    // file is 15104 bytes.
    const std::size_t list_end = 78 + 8 * records + 2;
    for (std::size_t i = 0; i < records; ++i) {
        d.record_offsets.push_back(static_cast<std::uint32_t>(list_end + i * record_size));
    }
    d.file_size = list_end + records * record_size;
    return palmconv::testing::build_pdb(d);
}

// Gives each test a fresh folder of its own under /tmp, removed after the test however it ended.
class Folder : public ::testing::Test {
  protected:
    void SetUp() override {
        char name[] = "/tmp/palmconv-library-XXXXXX";
        // mkdtemp replaces the XXXXXX in `name` in place; a failure ends SetUp before `dir` is
        // set.
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
    }
    void TearDown() override {
        std::error_code ignored;
        // Owner permissions are added back first so a folder left without them can still be
        // emptied; errors are ignored so teardown never fails a test.
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(dir, ignored);
    }
    fs::path dir;
};

// The string from the shared library must match both the version the build expects and the
// header's macros, so a program built on one header and run on another library shows up here.
TEST(Library, VersionIsTheProjectsAndTheHeaders) {
    EXPECT_STREQ(palmconv_version(), PALMCONV_EXPECTED_VERSION);
    EXPECT_STREQ(PALMCONV_VERSION_STRING, palmconv_version());
    const std::string spelt = std::to_string(PALMCONV_VERSION_MAJOR) + "." +
                              std::to_string(PALMCONV_VERSION_MINOR) + "." +
                              std::to_string(PALMCONV_VERSION_PATCH);
    EXPECT_EQ(spelt, palmconv_version());
    // The packed number: version 1.2.3 gives 10203.
    EXPECT_EQ(PALMCONV_VERSION_NUMBER, PALMCONV_VERSION_MAJOR * 10000 +
                                           PALMCONV_VERSION_MINOR * 100 + PALMCONV_VERSION_PATCH);
}

// By these cases the rule puts an h in place of the third byte from the end, and gives no path
// where there are fewer than three bytes or that byte is a slash or inside a multi-byte character,
// as in "èab".
TEST(Library, OutputPathIsTheRulesAsSnprintfGivesIt) {
    const struct {
        const char* input;
        const char* output;  // null where the rule gives none
    } cases[] = {
        {"story.pdb", "story.hdb"}, {"/books/a b.PDB", "/books/a b.hDB"},
        {"x.hdb", "x.hdb"},         {"abc", "hbc"},
        {"книга.pdb", "книга.hdb"}, {"ab", nullptr},
        {"folder/ab", nullptr},     {"", nullptr},
        {"è.pd", "èhpd"},           {"èab", nullptr},
    };
    for (const auto& c : cases) {
        // Where the rule gives no path the function returns 0 and writes an empty string.
        const std::string want = c.output != nullptr ? c.output : "";
        // A null buffer of size 0 only measures: the return is the full length, not counting the
        // end byte.
        EXPECT_EQ(palmconv_output_path(c.input, nullptr, 0), want.size()) << c.input;
        // Every buffer size from none to more than enough: cut short, always ended.
        for (std::size_t size = 1; size <= want.size() + 2; ++size) {
            // One byte more than `size` is filled with '#', so a write past the given size would
            // show in buffer[size].
            std::vector<char> buffer(size + 1, '#');
            EXPECT_EQ(palmconv_output_path(c.input, buffer.data(), size), want.size());
            // For "story.pdb" with size 4 the buffer holds "sto" and the return is still 9, as
            // snprintf's would be.
            EXPECT_EQ(std::string(buffer.data()), want.substr(0, size - 1)) << c.input << size;
            EXPECT_EQ(buffer[size], '#') << c.input << " " << size;
        }
    }
    char buffer[4] = "###";
    // A null input gives 0 and, where there is room, an empty string.
    EXPECT_EQ(palmconv_output_path(nullptr, buffer, sizeof buffer), 0u);
    EXPECT_STREQ(buffer, "");
    // A null buffer is only measured even when a size is given.
    EXPECT_EQ(palmconv_output_path("story.pdb", nullptr, 100), 9u);
}

TEST(Library, EachStatusHasTheProgramsMessageWithoutLineEnd) {
    const struct {
        palmconv_status status;
        const char* message;
    } cases[] = {
        {PALMCONV_OK, ""},
        {PALMCONV_FILE_NOT_FOUND, "error: file not found"},
        {PALMCONV_INVALID_PDB, "error: invalid pdb file"},
        {PALMCONV_OUTPUT_NOT_FOUND, "error: output file not found"},
        {PALMCONV_OUTPUT_NOT_WRITTEN, "error: output file not written"},
        // Values the enumeration can hold that are no status (C callers may pass any int: the
        // C program on the installed library tries those).
        {static_cast<palmconv_status>(5), ""},
        {static_cast<palmconv_status>(7), ""},
    };
    for (const auto& c : cases) EXPECT_STREQ(palmconv_message(c.status), c.message) << c.status;
    // The numbers themselves are pinned because C callers and the tests below that carry a status
    // out as a process's exit code depend on them.
    EXPECT_EQ(PALMCONV_OK, 0);
    EXPECT_EQ(PALMCONV_OUTPUT_NOT_WRITTEN, 4);
}

TEST(Library, MemoryConvertsEveryGoldenDatabaseExactly) {
    for (const fs::path& pdb : inputs_in("decode")) {
        const Bytes in = read_file(pdb);
        void* out = nullptr;
        std::size_t size = 0;
        // The output is the library's, so it is copied into `got` before palmconv_free releases
        // it.
        ASSERT_EQ(palmconv_convert_memory(in.data(), in.size(), &out, &size), PALMCONV_OK) << pdb;
        const Bytes got(static_cast<std::uint8_t*>(out), static_cast<std::uint8_t*>(out) + size);
        EXPECT_EQ(got, read_file(fs::path(pdb).replace_extension(".hdb"))) << pdb;
        palmconv_free(out);
    }
}

TEST(Library, MemoryRefusesEveryBrokenDatabase) {
    for (const fs::path& pdb : inputs_in("reject")) {
        const Bytes in = read_file(pdb);
        // `out` and `size` start as values the library would not give, so the checks below show it
        // clears both on failure.
        void* out = reinterpret_cast<void*>(1);
        std::size_t size = 7;
        EXPECT_EQ(palmconv_convert_memory(in.data(), in.size(), &out, &size), PALMCONV_INVALID_PDB)
            << pdb;
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(size, 0u);
    }
}

TEST(Library, MemoryRefusesMissingPointers) {
    const Bytes in = read_file(golden / "decode/one_record.pdb");
    void* out = nullptr;
    std::size_t size = 0;
    // Missing output pointers are checked before the input: each gives PALMCONV_OUTPUT_NOT_FOUND
    // even with a good input.
    EXPECT_EQ(palmconv_convert_memory(in.data(), in.size(), nullptr, &size),
              PALMCONV_OUTPUT_NOT_FOUND);
    EXPECT_EQ(palmconv_convert_memory(in.data(), in.size(), &out, nullptr),
              PALMCONV_OUTPUT_NOT_FOUND);
    // A null input is unreadable where a size is given; with size 0 it is read as an empty input
    // and refused as a database, and palmconv_free must take a null pointer.
    EXPECT_EQ(palmconv_convert_memory(nullptr, 10, &out, &size), PALMCONV_FILE_NOT_FOUND);
    EXPECT_EQ(palmconv_convert_memory(nullptr, 0, &out, &size), PALMCONV_INVALID_PDB);
    palmconv_free(nullptr);
}

// An input in memory read through the callback, at most `piece` bytes a call, failing from
// `fail_at` on; an output collected, failing after `write_limit` bytes; a failure is an exception
// where `throws` says so.
struct Stream {
    const Bytes* in = nullptr;
    // SIZE_MAX: no limit on a read's piece.
    std::size_t piece = SIZE_MAX;
    // ~0ull: the reading never fails.
    unsigned long long fail_at = ~0ull;
    Bytes out;
    // SIZE_MAX: the output takes any number of bytes.
    std::size_t write_limit = SIZE_MAX;
    std::size_t reads = 0;
    bool throws = false;

    // Fails, by -1 or an exception, for any offset from `fail_at` on, gives 0 past the end and
    // otherwise copies at most `piece` bytes.
    static long long read(void* ctx, unsigned long long offset, void* buf, std::size_t size) {
        auto& s = *static_cast<Stream*>(ctx);
        ++s.reads;
        if (offset >= s.fail_at) {
            if (s.throws) throw std::runtime_error("the reader's own failure");
            return -1;
        }
        if (offset >= s.in->size()) return 0;
        // Bytes up to where the failure starts, then the failure.
        const std::size_t left = static_cast<std::size_t>(
            std::min<unsigned long long>(s.in->size(), s.fail_at) - offset);
        const std::size_t n = std::min(std::min(size, s.piece), left);
        std::memcpy(buf, s.in->data() + offset, n);
        return static_cast<long long>(n);
    }
    static int write(void* ctx, const void* buf, std::size_t size) {
        auto& s = *static_cast<Stream*>(ctx);
        // A write that would pass the limit fails whole, with nothing appended; limit 0 fails any
        // write of one byte or more.
        if (s.out.size() + size > s.write_limit) {
            if (s.throws) throw std::runtime_error("the writer's own failure");
            return 1;
        }
        const auto* b = static_cast<const std::uint8_t*>(buf);
        s.out.insert(s.out.end(), b, b + size);
        return 0;
    }
    // The same object serves as reader and writer; `size` is what the library is told, which may
    // differ from the input's real size.
    palmconv_status convert(unsigned long long size) {
        return palmconv_convert_stream(read, this, size, write, this);
    }
};

TEST(Library, StreamConvertsEveryGoldenDatabaseWhateverTheReadsPieces) {
    for (const fs::path& pdb : inputs_in("decode")) {
        const Bytes in = read_file(pdb);
        const Bytes expected = read_file(fs::path(pdb).replace_extension(".hdb"));
        // Pieces of 1 and 7 bytes make the library handle reads that give fewer bytes than asked,
        // at every possible split.
        for (std::size_t piece : {std::size_t{1}, std::size_t{7}, SIZE_MAX}) {
            Stream s;
            s.in = &in;
            s.piece = piece;
            ASSERT_EQ(s.convert(in.size()), PALMCONV_OK) << pdb << " " << piece;
            EXPECT_EQ(s.out, expected) << pdb << " " << piece;
        }
    }
    for (const fs::path& pdb : inputs_in("reject")) {
        const Bytes in = read_file(pdb);
        Stream s;
        s.in = &in;
        EXPECT_EQ(s.convert(in.size()), PALMCONV_INVALID_PDB) << pdb;
    }
}

TEST(Library, StreamReportsAnUnreadableInputAndAFailedWrite) {
    const Bytes in = database(3, 5000);
    {
        Stream s;  // the reading fails part way through the records
        s.in = &in;
        // With 15104 bytes, failing from 15004 on falls inside the third record, which spans 10104
        // to 15104.
        s.fail_at = in.size() - 100;
        EXPECT_EQ(s.convert(in.size()), PALMCONV_FILE_NOT_FOUND);
    }
    {
        Stream s;  // the reading fails in the header
        s.in = &in;
        s.fail_at = 0;
        EXPECT_EQ(s.convert(in.size()), PALMCONV_FILE_NOT_FOUND);
    }
    {
        Stream s;  // the input holds less than its size says
        s.in = &in;
        // Told 15114 bytes, the reader gives 0 from 15104 on, which is reported as an unreadable
        // input.
        EXPECT_EQ(s.convert(in.size() + 10), PALMCONV_FILE_NOT_FOUND);
    }
    {
        Stream s;  // a size short of the input's cuts its last record short, as a shorter file
        s.in = &in;
        Stream whole;
        const Bytes cut(in.begin(), in.end() - 10);
        whole.in = &cut;
        EXPECT_EQ(s.convert(in.size() - 10), whole.convert(cut.size()));
        EXPECT_EQ(s.out, whole.out);
    }
    // The output is refused at its first write, part way and late, and each gives the same status.
    for (std::size_t limit : {std::size_t{0}, std::size_t{50}, std::size_t{14000}}) {
        Stream s;
        s.in = &in;
        s.write_limit = limit;
        EXPECT_EQ(s.convert(in.size()), PALMCONV_OUTPUT_NOT_WRITTEN) << limit;
    }
    // A missing reader is an unreadable input and a missing writer a missing output.
    EXPECT_EQ(palmconv_convert_stream(nullptr, nullptr, 10, Stream::write, nullptr),
              PALMCONV_FILE_NOT_FOUND);
    Stream s;
    s.in = &in;
    EXPECT_EQ(palmconv_convert_stream(Stream::read, &s, in.size(), nullptr, nullptr),
              PALMCONV_OUTPUT_NOT_FOUND);
}

// A C++ caller's callback may throw: the step ends as a failing callback would, and the library
// is fit for the next conversion.
TEST(Library, AnExceptionOutOfACallbackEndsTheStepAsAFailure) {
    // The cases are those of the test above, now with exceptions in place of failing returns, and
    // each must map to the same status.
    const Bytes in = database(3, 5000);
    const struct {
        unsigned long long fail_at;
        std::size_t write_limit;
        palmconv_status status;
    } cases[] = {
        {0, SIZE_MAX, PALMCONV_FILE_NOT_FOUND},
        {in.size() - 100, SIZE_MAX, PALMCONV_FILE_NOT_FOUND},
        {~0ull, 0, PALMCONV_OUTPUT_NOT_WRITTEN},
        {~0ull, 14000, PALMCONV_OUTPUT_NOT_WRITTEN},
    };
    for (const auto& c : cases) {
        Stream s;
        s.in = &in;
        s.throws = true;
        s.fail_at = c.fail_at;
        s.write_limit = c.write_limit;
        EXPECT_EQ(s.convert(in.size()), c.status) << c.fail_at << " " << c.write_limit;
    }
    // Exceptions are on but nothing fails, so no callback throws and this conversion must succeed
    // after the failed ones.
    Stream s;
    s.in = &in;
    s.throws = true;
    EXPECT_EQ(s.convert(in.size()), PALMCONV_OK);
}

using FileConversion = Folder;

TEST_F(FileConversion, FollowsThePathRuleOrTheGivenPath) {
    const fs::path pdb = golden / "decode/worked_example.pdb";
    const Bytes expected = read_file(golden / "decode/worked_example.hdb");
    write_file(dir / "story.pdb", read_file(pdb));
    // With no output path, the path rule gives story.hdb beside the input.
    ASSERT_EQ(palmconv_convert_file((dir / "story.pdb").c_str(), nullptr), PALMCONV_OK);
    EXPECT_EQ(read_file(dir / "story.hdb"), expected);

    ASSERT_EQ(palmconv_convert_file((dir / "story.pdb").c_str(), (dir / "other.out").c_str()),
              PALMCONV_OK);
    EXPECT_EQ(read_file(dir / "other.out"), expected);
    // An old output is replaced.
    write_file(dir / "old.out", Bytes(100000, 'x'));
    ASSERT_EQ(palmconv_convert_file((dir / "story.pdb").c_str(), (dir / "old.out").c_str()),
              PALMCONV_OK);
    EXPECT_EQ(read_file(dir / "old.out"), expected);
    // Nothing else is left in the folder.
    std::vector<std::string> names;
    // Any temporary file the library used would appear here.
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"old.out", "other.out", "story.hdb", "story.pdb"}));
}

TEST_F(FileConversion, AnOutputThatIsTheInputReplacesItWhole) {
    const Bytes in = read_file(golden / "decode/edge_lengths.pdb");
    const Bytes expected = read_file(golden / "decode/edge_lengths.hdb");
    // By its own name, and through a link, which stays a link.
    write_file(dir / "book.pdb", in);
    // The input is also the output: the result matches the golden file, so the input was read
    // whole before being replaced.
    ASSERT_EQ(palmconv_convert_file((dir / "book.pdb").c_str(), (dir / "book.pdb").c_str()),
              PALMCONV_OK);
    EXPECT_EQ(read_file(dir / "book.pdb"), expected);
    write_file(dir / "book.pdb", in);
    // A relative link target, resolved within the folder, so the link names book.pdb.
    fs::create_symlink("book.pdb", dir / "link");
    ASSERT_EQ(palmconv_convert_file((dir / "book.pdb").c_str(), (dir / "link").c_str()),
              PALMCONV_OK);
    EXPECT_EQ(read_file(dir / "book.pdb"), expected);
    // The conversion went to the link's target rather than putting a regular file in place of the
    // link.
    EXPECT_TRUE(fs::is_symlink(dir / "link"));
    // A conversion is no database: converting it again leaves it as it is.
    EXPECT_EQ(palmconv_convert_file((dir / "book.pdb").c_str(), (dir / "book.pdb").c_str()),
              PALMCONV_INVALID_PDB);
    EXPECT_EQ(read_file(dir / "book.pdb"), expected);
}

// Every failure must give its own status and leave neither an output nor a temporary file behind.
TEST_F(FileConversion, EachFailureHasItsStatusAndLeavesNothing) {
    const Bytes good = read_file(golden / "decode/one_record.pdb");
    write_file(dir / "story.pdb", good);
    write_file(dir / "bad.pdb", read_file(golden / "reject/other_type.pdb"));
    // A good database under a name whose path ends in "/ab", for which the path rule gives no
    // output.
    write_file(dir / "ab", good);
    fs::create_directory(dir / "folder.hdb");
    const struct {
        const char* input;
        const char* output;  // relative to the folder; null: the path rule
        palmconv_status status;
    } cases[] = {
        {"missing.pdb", nullptr, PALMCONV_FILE_NOT_FOUND},
        {"folder.hdb", "x.out", PALMCONV_FILE_NOT_FOUND},
        {"bad.pdb", nullptr, PALMCONV_INVALID_PDB},
        {"bad.pdb", "x.out", PALMCONV_INVALID_PDB},
        {"ab", nullptr, PALMCONV_OUTPUT_NOT_FOUND},
        {"story.pdb", "no/such/folder.hdb", PALMCONV_OUTPUT_NOT_FOUND},
        {"story.pdb", "folder.hdb", PALMCONV_OUTPUT_NOT_FOUND},
        {"story.pdb", "", PALMCONV_OUTPUT_NOT_FOUND},
    };
    for (const auto& c : cases) {
        const std::string in = (dir / c.input).string();
        const std::string out =
            c.output == nullptr ? std::string() : (c.output[0] ? (dir / c.output).string() : "");
        EXPECT_EQ(palmconv_convert_file(in.c_str(), c.output ? out.c_str() : nullptr), c.status)
            << c.input << " -> " << (c.output ? c.output : "(rule)");
    }
    EXPECT_EQ(palmconv_convert_file(nullptr, nullptr), PALMCONV_FILE_NOT_FOUND);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    // Only the files made above remain, so no failed conversion left an output or a temporary
    // file.
    EXPECT_EQ(names, (std::vector<std::string>{"ab", "bad.pdb", "folder.hdb", "story.pdb"}));
}

TEST_F(FileConversion, AWriteOverTheFileSizeLimitIsOutputNotWritten) {
    // Four records of 100000 bytes: the output passes the 200000-byte limit set below.
    write_file(dir / "big.pdb", database(4, 100000));
    const std::string in = (dir / "big.pdb").string();
    // In a child of its own: the limit and the signal's disposition are the caller's to set.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // With SIGXFSZ ignored, a write over the limit fails with an error instead of ending the
        // child, so the library sees the failure.
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{200000, 200000};
        setrlimit(RLIMIT_FSIZE, &limit);
        // The status becomes the child's exit code; _exit skips the test framework's teardown in
        // the child.
        _exit(palmconv_convert_file(in.c_str(), nullptr));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), PALMCONV_OUTPUT_NOT_WRITTEN);
    EXPECT_FALSE(fs::exists(dir / "bhg.pdb"));
    // Only big.pdb is left: the partial output was removed.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(FileConversion, ConversionsInManyThreadsAtOnceAreEachExact) {
    const auto decode = inputs_in("decode");
    constexpr int threads = 8, rounds = 20;
    for (std::size_t i = 0; i < decode.size(); ++i) {
        write_file(dir / (std::to_string(i) + ".pdb"), read_file(decode[i]));
    }
    std::vector<int> failures(threads);
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t) {
        running.emplace_back([&, t] {
            for (int r = 0; r < rounds; ++r) {
                // Each thread starts at a different input and steps through them all over its
                // rounds, so threads convert different inputs at the same moment.
                const std::size_t i = static_cast<std::size_t>(t + r) % decode.size();
                const fs::path in = dir / (std::to_string(i) + ".pdb");
                // Several threads replace the same outputs, and each writes one of its own.
                const fs::path shared = dir / (std::to_string(i) + ".shared");
                const fs::path own = dir / (std::to_string(t) + "-" + std::to_string(r) + ".out");
                const Bytes expected = read_file(fs::path(decode[i]).replace_extension(".hdb"));
                // Only the status is checked for a shared output, since another thread may be
                // replacing it meanwhile; its content is checked after the join.
                if (palmconv_convert_file(in.c_str(), shared.c_str()) != PALMCONV_OK) ++failures[t];
                if (palmconv_convert_file(in.c_str(), own.c_str()) != PALMCONV_OK ||
                    read_file(own) != expected) {
                    ++failures[t];
                }
                const Bytes bytes = read_file(in);
                void* out = nullptr;
                std::size_t size = 0;
                if (palmconv_convert_memory(bytes.data(), bytes.size(), &out, &size) !=
                        PALMCONV_OK ||
                    Bytes(static_cast<std::uint8_t*>(out),
                          static_cast<std::uint8_t*>(out) + size) != expected) {
                    ++failures[t];
                }
                palmconv_free(out);
            }
        });
    }
    for (auto& t : running) t.join();
    for (int t = 0; t < threads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
    // Whichever conversion replaced a shared output last, it must hold the whole expected
    // conversion, not a mix of two.
    for (std::size_t i = 0; i < decode.size(); ++i) {
        EXPECT_EQ(read_file(dir / (std::to_string(i) + ".shared")),
                  read_file(fs::path(decode[i]).replace_extension(".hdb")));
    }
    for (const auto& e : fs::directory_iterator(dir)) {
        // rfind at position 0 tests the prefix: no file starting with ".palmconv-" may be left
        // behind.
        EXPECT_NE(e.path().filename().string().rfind(".palmconv-", 0), 0u) << e.path();
    }
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__has_feature)
// No address sanitizer is flagged by GCC's macro and the compiler has no __has_feature to ask.
#define PALMCONV_PLAIN_MEMORY 1
#elif defined(__has_feature)
#if !__has_feature(address_sanitizer)
// The compiler has __has_feature and says address sanitizer is off.
#define PALMCONV_PLAIN_MEMORY 1
#endif
#endif

#ifdef PALMCONV_PLAIN_MEMORY
// Only without address sanitizer, whose shadow memory needs more address space than the limit set
// here allows.
TEST(Library, NoMemoryForTheOutputIsOutputNotWritten) {
    // Eight records of 4 MiB, so the output is over 32 MiB.
    const Bytes in = database(8, 4 << 20);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Room for the conversion's bookkeeping, not for its 32 MiB output.
        std::ifstream statm("/proc/self/statm");
        unsigned long pages = 0;
        statm >> pages;
        // The first field of /proc/self/statm is the address space in use, in pages; adding 16 MiB
        // leaves less room than the output needs.
        const rlim_t room = pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (16u << 20);
        const rlimit limit{room, room};
        setrlimit(RLIMIT_AS, &limit);
        void* out = nullptr;
        std::size_t size = 0;
        _exit(palmconv_convert_memory(in.data(), in.size(), &out, &size));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // Running out of memory for the output gives a status, not an abort, and the exit code carries
    // it.
    EXPECT_EQ(WEXITSTATUS(status), PALMCONV_OUTPUT_NOT_WRITTEN);
}
#endif

}  // namespace
