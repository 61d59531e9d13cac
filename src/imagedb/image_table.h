// The image table as the program creates it; header-only and free of includes, so that the
// test fixtures, the fuzzers and the benchmarks make the very same table.
#ifndef IMGSYNC_IMAGEDB_IMAGE_TABLE_H_
#define IMGSYNC_IMAGEDB_IMAGE_TABLE_H_

namespace imgsync::imagedb {

// Sent exactly so.
inline constexpr char kImageTableStatement[] =
    "CREATE TABLE if not exists \"imagens\" (\"IMG_CODIGO\" Varchar(15) Primary Key NOT NULL "
    "DEFAULT (null), \"IMG_LASTEDIT\" DATETIME,\"IMG_IMAGEM\" BLOB)";

}  // namespace imgsync::imagedb

#endif  // IMGSYNC_IMAGEDB_IMAGE_TABLE_H_
