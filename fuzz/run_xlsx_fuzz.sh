#!/usr/bin/env bash
# Builds the .xlsx reader's libFuzzer target with clang (outside the CMake build) and runs it for a bounded time:
# bash fuzz/run_xlsx_fuzz.sh [seconds, default 120] [work folder, default build/fuzz-xlsx].
# Seeds are small workbooks in the shapes spreadsheet programs write. Exit status 0 means no crash, no sanitizer
# report, no time-out and no allocation beyond the fuzzer's limit.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-120}
work=${2:-$root/build/fuzz-xlsx}
mkdir -p "$work/corpus" "$work/seeds"

clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -I"$root" "$root/fuzz/xlsx_fuzz.cpp" "$root"/core/xlsx/*.cpp "$root/core/base/unicode_text.cpp" \
    $(pkg-config --cflags --libs pugixml libzip) -o "$work/xlsx_fuzz"

python3 - "$work/seeds" <<'PY'
import os, sys, zipfile
out = sys.argv[1]
M = 'xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"'
R = 'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"'
P = 'http://schemas.openxmlformats.org/package/2006/relationships'
D = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships'
base = {
 '[Content_Types].xml': '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/></Types>',
 '_rels/.rels': '<?xml version="1.0"?><Relationships xmlns="%s"><Relationship Id="rId1" Type="%s/officeDocument" Target="xl/workbook.xml"/></Relationships>' % (P, D),
 'xl/workbook.xml': '<?xml version="1.0"?><workbook %s %s><workbookPr date1904="0"/><sheets><sheet name="任务" sheetId="1" r:id="rId1"/></sheets></workbook>' % (M, R),
 'xl/_rels/workbook.xml.rels': '<?xml version="1.0"?><Relationships xmlns="%s"><Relationship Id="rId1" Type="%s/worksheet" Target="worksheets/sheet1.xml"/><Relationship Id="rId2" Type="%s/styles" Target="styles.xml"/><Relationship Id="rId3" Type="%s/sharedStrings" Target="sharedStrings.xml"/></Relationships>' % (P, D, D, D),
 'xl/styles.xml': '<?xml version="1.0"?><styleSheet %s><numFmts count="1"><numFmt numFmtId="164" formatCode="yyyy-mm-dd hh:mm"/></numFmts><fonts count="1"><font><b/></font></fonts><fills count="1"><fill/></fills><borders count="1"><border/></borders><cellXfs count="3"><xf numFmtId="0"/><xf numFmtId="164"/><xf numFmtId="14"/></cellXfs></styleSheet>' % M,
 'xl/sharedStrings.xml': '<?xml version="1.0"?><sst %s count="2"><si><t>快手昵称</t></si><si><r><t>富</t></r><r><t>文本</t></r></si></sst>' % M,
}
sheets = [
 '<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" t="s"><v>1</v></c></row><row r="2"><c r="A2" s="1"><v>46244.375</v></c><c r="C2"><v>7</v></c></row>',
 '<row><c t="inlineStr"><is><t>行内</t></is></c><c><f>A1&amp;""</f><v>x</v></c></row><row r="5"><c r="XFD5" s="2"><v>1e300</v></c></row>',
 '<row r="3"><c r="B3" t="b"><v>1</v></c><c r="C3" t="e"><v>#DIV/0!</v></c><c r="D3" t="d"><v>2026-08-10T09:00:00</v></c></row>',
]
extras = '<sheetViews><sheetView><pane xSplit="1" ySplit="1" topLeftCell="B2" state="frozen"/></sheetView></sheetViews><cols><col min="1" max="3" width="20"/></cols>'
tail = '<autoFilter ref="A1:C2"/><dataValidations count="1"><dataValidation type="list" sqref="A2:A9"><formula1>"a,b"</formula1></dataValidation></dataValidations>'
for n, rows in enumerate(sheets):
    parts = dict(base)
    parts['xl/worksheets/sheet1.xml'] = '<?xml version="1.0"?><worksheet %s>%s<sheetData>%s</sheetData>%s</worksheet>' % (M, extras, rows, tail)
    with zipfile.ZipFile(os.path.join(out, 'seed%d.xlsx' % n), 'w', zipfile.ZIP_DEFLATED) as z:
        for name, text in parts.items():
            z.writestr(name, text)
PY

"$work/xlsx_fuzz" -max_total_time="$seconds" -rss_limit_mb=2048 -malloc_limit_mb=512 -timeout=20 \
    -max_len=16384 -print_final_stats=1 "$work/corpus" "$work/seeds"
