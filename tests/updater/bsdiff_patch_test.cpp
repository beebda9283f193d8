// The BSDIFF40 patcher against Debian's bspatch on real patches, and against crafted patches that
// probe every check of the format.
#include "updater/bsdiff_patch.h"

#include <bzlib.h>
#include <gtest/gtest.h>

#include "tests/updater/delta_fixture.h"
#include "updater/update_apply_error.h"

namespace qv {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

// Compresses a string into one complete bzip2 stream. Empty input also gives a valid, short
// stream, which the patches with an empty diff or extra block depend on.
std::string bz2(const std::string& bytes) {
    // Room for the worst case, as bzip2 can make incompressible data slightly longer. The call
    // replaces size with the length really written, and the string is then cut to it.
    unsigned int size = static_cast<unsigned int>(bytes.size() * 1.02 + 700);
    std::string out(size, '\0');
    const int rc = BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(bytes.data()),
                                            static_cast<unsigned int>(bytes.size()), 9, 0, 0);
    if (rc != BZ_OK) throw std::runtime_error("bzip2 failed");
    out.resize(size);
    return out;
}

// Writes the number format of BSDIFF40: eight bytes, lowest first, with the sign in the top bit of
// the last byte instead of two's complement. So -5 becomes 05, six zero bytes and 80.
std::string offtout(std::int64_t value) {
    std::uint64_t magnitude = value < 0 ? static_cast<std::uint64_t>(-value) : static_cast<std::uint64_t>(value);
    std::string bytes(8, '\0');
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((magnitude >> (8 * i)) & 0xff);
    if (value < 0) bytes[7] = static_cast<char>(bytes[7] | 0x80);
    return bytes;
}

// One control step: take add bytes from the diff block and sum them with the base, take copy bytes
// from the extra block as they are, then move the base position by seek, which may be negative.
struct Triple {
    std::int64_t add, copy, seek;
};

// A patch assembled from its parts; the header lengths are the real ones unless overridden.
std::string make_patch(const std::vector<Triple>& triples, const std::string& diff, const std::string& extra,
                       std::int64_t new_size) {
    // Each triple takes 24 bytes. Nothing is checked here, so that tests can also build steps with
    // negative or excessive lengths.
    std::string control;
    for (const Triple& t : triples) control += offtout(t.add) + offtout(t.copy) + offtout(t.seek);
    const std::string control_block = bz2(control);
    const std::string diff_block = bz2(diff);
    // The header is 32 bytes: magic at 0, control length at 8, diff length at 16, new size at 24.
    // The extra block has no length field, as it runs to the end of the patch.
    return "BSDIFF40" + offtout(static_cast<std::int64_t>(control_block.size())) +
           offtout(static_cast<std::int64_t>(diff_block.size())) + offtout(new_size) + control_block + diff_block +
           bz2(extra);
}

// The reference result, by way of files in a temporary folder. The tool takes the old file, the
// new file and then the patch; a non-zero exit throws, so a refusal cannot pass for an empty
// result.
std::string debian_bspatch(const std::string& base, const std::string& patch) {
    TempDir dir;
    write_file(dir.path / "old", base);
    write_file(dir.path / "patch", patch);
    const std::string command = "bspatch '" + (dir.path / "old").string() + "' '" + (dir.path / "new").string() +
                                "' '" + (dir.path / "patch").string() + "'";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("bspatch failed");
    return read_file(dir.path / "new");
}

// The spans only view the two strings, which outlive the call. The result is copied by length, so
// zero bytes inside it survive.
std::string patch_in_memory(const std::string& base, const std::string& patch) {
    const auto as_span = [](const std::string& s) {
        return std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(s.data()), s.size());
    };
    const ByteBlock out = bspatch_bytes(as_span(base), as_span(patch));
    return {reinterpret_cast<const char*>(out.data.get()), out.size};
}

// The second value puts 01 in the last byte with its top bit clear: 1 + 2 * 256 + 2^56, positive.
TEST(BsdiffPatch, OfftinIsSignAndMagnitude) {
    const unsigned char minus_five[8] = {5, 0, 0, 0, 0, 0, 0, 0x80};
    const unsigned char big[8] = {0x01, 0x02, 0, 0, 0, 0, 0, 0x01};
    EXPECT_EQ(_offtin(minus_five), -5);
    EXPECT_EQ(_offtin(big), 0x0100000000000201LL);
}

// Debian's bsdiff makes the patch (it refuses empty files; those are covered by the crafted patches,
// which Debian's bspatch applies as well); our output must equal Debian's bspatch output byte for byte.
TEST(BsdiffPatch, MatchesDebianBspatch) {
    std::string binary = test::random_bytes(300000, 1);
    std::string grown = binary;
    // Scattered changed bytes, an insertion and a deletion make the patch use all three parts of a
    // triple. The result is 300000 + 5000 - 3000 = 302000 bytes long.
    for (std::size_t i = 1000; i < grown.size(); i += 7919) grown[i] = static_cast<char>(grown[i] ^ 0x5a);
    grown.insert(120000, test::random_bytes(5000, 2));
    grown.erase(200000, 3000);
    std::string text;
    for (int i = 0; i < 4000; ++i) text += "line " + std::to_string(i) + " 更新内容\n";
    std::string edited = text;
    edited.replace(5000, 40, "a changed stretch of the text file, 修改");
    std::string large = test::random_bytes(6 << 20, 3);
    std::string large_new = large;
    // Changes one byte in every 65536, 96 in all over the 6 MiB, and then appends new data, so
    // long stretches differ very little.
    for (std::size_t i = 0; i < large_new.size(); i += 65536) large_new[i] = static_cast<char>(large_new[i] + 1);
    large_new += test::random_bytes(100000, 4);

    const struct {
        const char* name;
        std::string old_bytes, new_bytes;
    } cases[] = {
        {"binary", binary, grown},   {"text", text, edited},
        {"identical", text, text},   {"shrink", grown, binary.substr(0, 1000)},
        {"large", large, large_new},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_file(dir.path / "old", c.old_bytes);
        write_file(dir.path / "patch", test::debian_bsdiff(c.old_bytes, c.new_bytes));
        const std::string command = "bspatch '" + (dir.path / "old").string() + "' '" + (dir.path / "debian").string() +
                                    "' '" + (dir.path / "patch").string() + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
        // The folder sub does not exist yet; apply_bsdiff has to create it.
        apply_bsdiff(dir.path / "old", dir.path / "patch", dir.path / "sub" / "ours");
        const std::string ours = read_file(dir.path / "sub" / "ours");
        // Compared inside EXPECT_TRUE, because EXPECT_EQ would print megabytes of binary data on a
        // mismatch.
        EXPECT_TRUE(ours == read_file(dir.path / "debian"));
        EXPECT_TRUE(ours == c.new_bytes);
    }
}

TEST(BsdiffPatch, AppliesCraftedTriplesLikeDebianBspatch) {
    const std::string base = "ABCDEFGH";
    const std::string zeros(4, '\0');
    // Base bytes outside the file count as zero: starting at -2, four bytes give two zeros and
    // then AB; starting at 7, three give H and two zeros. Sums wrap: 'A' is 65, and 65 + 255 = 320
    // leaves 64, which is '@'. Reading stops once the new size is reached, so the triple with 99
    // is never used.
    const struct {
        const char* name;
        std::string patch;
        std::string expected;
    } cases[] = {
        {"new size 0 reads no triple", make_patch({}, "", "", 0), ""},
        {"add then copy", make_patch({{3, 2, 0}}, std::string("\x01\x01\x01", 3), "xy", 5), "BCDxy"},
        {"leftover triples and bytes ignored", make_patch({{2, 0, 0}, {99, 99, 99}}, zeros + "junk", "extra", 2), "AB"},
        {"(0,0,s) only seeks", make_patch({{0, 0, 6}, {2, 0, 0}}, zeros, "", 2), "GH"},
        {"seek below the base adds zeros", make_patch({{0, 0, -2}, {4, 0, 0}}, zeros, "", 4), std::string("\0\0AB", 4)},
        {"seek past the end adds zeros", make_patch({{0, 0, 7}, {3, 0, 0}}, zeros, "", 3), std::string("H\0\0", 3)},
        {"add wraps modulo 256", make_patch({{1, 0, 0}}, "\xff", "", 1), "@"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both programs are held to the same literal, so the expectation itself is checked against
        // Debian's tool too.
        EXPECT_EQ(patch_in_memory(base, c.patch), c.expected);
        EXPECT_EQ(debian_bspatch(base, c.patch), c.expected);
    }
    // Empty base file: everything comes from the extra block.
    const std::string from_nothing = make_patch({{0, 3, 0}}, "", "xyz", 3);
    EXPECT_EQ(patch_in_memory("", from_nothing), "xyz");
    EXPECT_EQ(debian_bspatch("", from_nothing), "xyz");
}

TEST(BsdiffPatch, RefusesMalformedPatchesWithTheirMessage) {
    const std::string good = make_patch({{2, 1, 0}}, "\0\0", "x", 3);
    std::string negative_header = good;
    // Offset 8 is the control length, set here to -5 in sign and magnitude form.
    negative_header.replace(8, 8, std::string("\x05\0\0\0\0\0\0\x80", 8));
    std::string huge = good;
    // Offset 24 is the new size; 2^62 must be refused from the header, before memory of that size
    // is requested.
    huge.replace(24, 8, offtout(std::int64_t{1} << 62));
    std::string truncated_control = "BSDIFF40" + offtout(0) + offtout(0) + offtout(10);  // empty blocks
    const std::string format = "主程序二进制差分格式错误。";
    const std::string header = "主程序二进制差分头无效。";
    const std::string control = "主程序二进制差分控制块损坏。";
    const std::string range = "主程序二进制差分范围无效。";
    // The control case with 12 bytes ends halfway through a 24-byte triple. In the range cases,
    // {2, 2, 0} would produce 4 bytes where 3 are announced, and {1, 2, 0} wants two extra bytes
    // where there is one.
    const struct {
        const char* name;
        std::string patch;
        std::string message;
    } cases[] = {
        {"shorter than 32 bytes", good.substr(0, 31), format},
        {"wrong magic", "BSDIFF41" + good.substr(8), format},
        {"negative control length", negative_header, header},
        {"new size beyond the cap", huge, header},
        {"no control block", truncated_control, control},
        {"control ends inside a triple",
         "BSDIFF40" + offtout(static_cast<std::int64_t>(bz2(std::string(12, '\0')).size())) + offtout(0) + offtout(5) +
             bz2(std::string(12, '\0')),
         control},
        {"negative add", make_patch({{-1, 0, 0}}, "", "", 3), range},
        {"negative copy", make_patch({{0, -1, 0}}, "", "", 3), range},
        {"triple past the new size", make_patch({{2, 2, 0}}, "\0\0", "xx", 3), range},
        {"diff block too short", make_patch({{3, 0, 0}}, "\0", "", 3), range},
        {"extra block too short", make_patch({{1, 2, 0}}, std::string(1, '\0'), "x", 3), range},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only UpdateApplyError is caught: any other exception leaves the test body and is
        // reported by GoogleTest as a failure.
        try {
            patch_in_memory("ABCDEFGH", c.patch);
            ADD_FAILURE() << "accepted";
        } catch (const UpdateApplyError& error) {
            EXPECT_EQ(error.what(), c.message);
        }
    }
}

TEST(BsdiffPatch, DamagedBzip2BlockFailsWithTheDecompressorsError) {
    std::string patch = make_patch({{2, 1, 0}}, std::string(2, '\0'), "x", 3);
    // The header takes 32 bytes, so offset 40 is the ninth byte of the control block. Inverting
    // all its bits guarantees a change whatever the byte was.
    patch[40] = static_cast<char>(patch[40] ^ 0xff);  // inside the control block's compressed data
    // The handler for UpdateApplyError has to come first, or the broader runtime_error one could
    // catch it and hide the wrong kind of error.
    try {
        patch_in_memory("ABCDEFGH", patch);
        ADD_FAILURE() << "accepted";
    } catch (const UpdateApplyError&) {
        ADD_FAILURE() << "a damaged stream is no format refusal";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("解压"), std::string::npos) << error.what();
    }
}

}  // namespace
}  // namespace qv
