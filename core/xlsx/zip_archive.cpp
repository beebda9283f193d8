/*
 * Turns a zip file into a list of named byte strings and such a list back into a zip, on disk or
 * in memory, through libzip. Reading takes entries by index, compares declared sizes with the
 * limits before reserving memory, then holds the inflated bytes to the declared size. The two
 * writers give libzip sources that only borrow the entries' memory, and the compressing happens
 * inside zip_close, so the entries must stay alive and unchanged until then. Errors raised here
 * end as XlsxError with a finished message, and each error path must first release the libzip
 * objects it still owns.
 */
#include "core/xlsx/zip_archive.h"

#include <zip.h>

#include <memory>

#include "platform/zip_error.h"

namespace qv::xlsx {

namespace {

// Shifting right by 20 turns bytes into MB, so 256ULL << 20 prints as 256 and the message follows
// the constants when they change.
std::string too_large(const std::filesystem::path& path, const std::string& part) {
    return "表格文件“" + path.string() + "”中的条目“" + part + "”过大（单个条目最多 " +
           std::to_string(MAX_PART_SIZE >> 20) + " MB，全部条目最多 " + std::to_string(MAX_TOTAL_SIZE >> 20) +
           " MB），无法打开。";
}

}  // namespace

std::vector<ZipEntry> read_zip(const std::filesystem::path& path) {
    int code = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &code);
    if (!archive) {
        throw XlsxError("无法打开表格文件“" + path.string() + "”：" + zip_error_text(code));
    }
    // Nothing is modified while reading, so discarding suits the normal return as well as a throw.
    // The per-entry guard below is destroyed before this one, which closes an entry before its
    // archive goes.
    std::unique_ptr<zip_t, decltype(&zip_discard)> guard(archive, &zip_discard);
    zip_int64_t count = zip_get_num_entries(archive, 0);
    // The count is signed and is tested before the cast in reserve, where a negative value would
    // become an enormous size. Exactly MAX_ENTRIES entries are still accepted.
    if (count < 0 || count > MAX_ENTRIES) {
        throw XlsxError("表格文件“" + path.string() + "”已损坏：无法读取其中的条目。");
    }
    std::vector<ZipEntry> entries;
    entries.reserve(static_cast<size_t>(count));
    zip_uint64_t total = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        // zip_stat_index can succeed and still leave fields unset; the valid bits tell which ones
        // are filled in. Name and size are both relied on below.
        if (zip_stat_index(archive, i, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME) || !(st.valid & ZIP_STAT_SIZE)) {
            throw XlsxError("表格文件“" + path.string() + "”已损坏：无法读取其中的条目。");
        }
        // Sizes come from the file and are not trusted: a part may claim more than any task workbook holds, or
        // inflate beyond what it claims. Both are refused before the memory is spent.
        total += st.size;
        // Two parts of 256 MB reach the total of 512 MB exactly and pass; one more byte in a third
        // part is refused. A size near 2^64 could wrap the total, but the first test already
        // refuses it on its own.
        if (st.size > MAX_PART_SIZE || total > MAX_TOTAL_SIZE) {
            throw XlsxError(too_large(path, st.name));
        }
        // Room for the claimed size (bounded above), taken at once: growing by doubling left a chain of freed
        // blocks that the next read of the workbook faulted in again, page by page.
        ZipEntry entry{st.name, {}};
        entry.data.reserve(static_cast<size_t>(st.size));
        zip_file_t* file = zip_fopen_index(archive, i, 0);
        if (!file) {
            throw XlsxError("表格文件“" + path.string() + "”已损坏：" + zip_strerror(archive));
        }
        std::unique_ptr<zip_file_t, decltype(&zip_fclose)> file_guard(file, &zip_fclose);
        char chunk[64 * 1024];
        for (;;) {
            zip_int64_t got = zip_fread(file, chunk, sizeof chunk);
            if (got < 0) {
                throw XlsxError("表格文件“" + path.string() + "”已损坏：条目“" + entry.name + "”读取不完整。");
            }
            if (got == 0) break;
            // Tested before appending, so the data never outgrows its reservation: with 100 bytes
            // declared and 100 read, one more byte makes 101 and ends the read.
            if (entry.data.size() + static_cast<zip_uint64_t>(got) > st.size) {
                throw XlsxError("表格文件“" + path.string() + "”已损坏：条目“" + entry.name + "”的实际大小超过其记录的大小。");
            }
            entry.data.append(chunk, static_cast<size_t>(got));
        }
        // The stream ended early: fewer bytes came out than the entry declares.
        if (entry.data.size() != st.size) {
            throw XlsxError("表格文件“" + path.string() + "”已损坏：条目“" + entry.name + "”读取不完整。");
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

void write_zip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries) {
    int code = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (!archive) {
        throw XlsxError("无法写入表格文件“" + path.string() + "”：" + zip_error_text(code));
    }
    // Discarding drops the pending changes and frees the archive, so nothing may use it after this
    // call. The libzip text has been copied into `what` by then, since it belongs to the archive.
    auto fail = [&](const std::string& what) {
        std::string text = "无法写入表格文件“" + path.string() + "”：" + what;
        zip_discard(archive);
        throw XlsxError(text);
    };
    for (const auto& entry : entries) {
        // The final 0 leaves the memory with the entry: libzip neither copies nor frees it, and
        // reads it only in zip_close.
        zip_source_t* source = zip_source_buffer(archive, entry.data.data(), entry.data.size(), 0);
        if (!source) fail(zip_strerror(archive));
        // With ZIP_FL_OVERWRITE a repeated name replaces the earlier entry; zip_bytes omits the
        // flag, so there a repeated name is an error.
        zip_int64_t index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
        if (index < 0) {
            // The archive takes over the source only when adding succeeds; after a failure it is
            // still ours to free.
            zip_source_free(source);
            fail(zip_strerror(archive));
        }
        zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 1);
    }
    // zip_close writes a temporary sibling and renames it, so a failed write leaves no half file at `path`.
    if (zip_close(archive) != 0) fail(zip_strerror(archive));
}

std::string zip_bytes(const std::vector<ZipEntry>& entries) {
    zip_error_t error;
    zip_error_init(&error);
    // Releases only the error object; a caller that has an open archive discards it first.
    auto fail = [&](const std::string& what) {
        std::string text = "无法生成表格内容：" + what;
        zip_error_fini(&error);
        throw XlsxError(text);
    };
    zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
    if (!buffer) fail(zip_error_strerror(&error));
    zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
    if (!archive) {
        // As with zip_file_add, ownership of the buffer passes only on success.
        zip_source_free(buffer);
        fail(zip_error_strerror(&error));
    }
    zip_source_keep(buffer);  // the buffer outlives the archive: its bytes are read after zip_close
    std::unique_ptr<zip_source_t, decltype(&zip_source_free)> keep(buffer, &zip_source_free);
    for (const auto& entry : entries) {
        zip_source_t* source = zip_source_buffer(archive, entry.data.data(), entry.data.size(), 0);
        zip_int64_t index = source ? zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8) : -1;
        if (index < 0) {
            if (source) zip_source_free(source);
            // Copied before the discard, because the text lives in the archive.
            std::string what = zip_strerror(archive);
            zip_discard(archive);
            fail(what);
        }
        zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 1);
    }
    if (zip_close(archive) != 0) {
        std::string what = zip_strerror(archive);
        zip_discard(archive);
        fail(what);
    }
    std::string out;
    if (zip_source_open(buffer) != 0) fail(zip_error_strerror(zip_source_error(buffer)));
    zip_source_seek(buffer, 0, SEEK_END);
    zip_int64_t size = zip_source_tell(buffer);
    zip_source_seek(buffer, 0, SEEK_SET);
    // A negative size gives an empty string and a read count of 0; 0 then differs from the size
    // below, so it ends as a failure just like a short read.
    out.resize(static_cast<size_t>(size < 0 ? 0 : size));
    zip_int64_t got = out.empty() ? 0 : zip_source_read(buffer, out.data(), out.size());
    zip_source_close(buffer);
    if (got != size) fail("读取内存中的压缩内容失败");
    zip_error_fini(&error);
    return out;
}

}  // namespace qv::xlsx
