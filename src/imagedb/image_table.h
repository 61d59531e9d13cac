// The image table: its name, its columns, the statements that more than one place sends, and
// the questions the tools ask of a file's table. The constants need no include, so that the
// test fixtures, the fuzzers and the benchmarks make and read the very same table.
#ifndef IMGSYNC_IMAGEDB_IMAGE_TABLE_H_
#define IMGSYNC_IMAGEDB_IMAGE_TABLE_H_

#include <cstdint>
#include <string_view>

namespace imgsync::imagedb {

class Connection;

inline constexpr char kImageTable[] = "imagens";
inline constexpr char kCodeColumn[] = "IMG_CODIGO";
// Older versions wrote the table without it; the copy run's structure check adds it.
inline constexpr char kLastEditColumn[] = "IMG_LASTEDIT";
inline constexpr char kImageColumn[] = "IMG_IMAGEM";

// The statements below are sent exactly so: their text, letter case and blanks included, is
// what the statement log shows.
inline constexpr char kImageTableStatement[] =
    "CREATE TABLE if not exists \"imagens\" (\"IMG_CODIGO\" Varchar(15) Primary Key NOT NULL "
    "DEFAULT (null), \"IMG_LASTEDIT\" DATETIME,\"IMG_IMAGEM\" BLOB)";
// The table as older versions made it, for the files that stand in for theirs.
inline constexpr char kOlderImageTableStatement[] =
    "CREATE TABLE \"imagens\" (\"IMG_CODIGO\" Varchar(15) Primary Key NOT NULL DEFAULT (null), "
    "\"IMG_IMAGEM\" BLOB)";
inline constexpr char kCountStatement[] = "Select Count(*) Total from Imagens;";
// Prepared for its column names only.
inline constexpr char kProbeStatement[] = "Select * from imagens Limit 1;";
// The code is a statement parameter, never part of the text, so any code (one with a quote
// too) selects exactly its own row.
inline constexpr char kLastEditLookupStatement[] =
    "Select IMG_LASTEDIT from imagens where IMG_CODIGO = ?; ";

// Whether the database has the image table (any letter case); throws DatabaseError.
[[nodiscard]] bool HasImageTable(Connection& connection);
// Whether the image table has that column, ASCII case ignored, the way the copy run's
// structure check looks for it; throws DatabaseError (a file without the table too).
[[nodiscard]] bool HasImageColumn(Connection& connection, std::string_view column);
// The number of rows of the image table; throws DatabaseError.
[[nodiscard]] int64_t CountImageRows(Connection& connection);

}  // namespace imgsync::imagedb

#endif  // IMGSYNC_IMAGEDB_IMAGE_TABLE_H_
