#pragma once

#include <QString>

// Unpacks a ZIP archive into an existing folder, writing its files over
// what is there. Only regular files, folders and symbolic links that stay
// inside the folder are made; a member with an absolute path or a ".."
// component, one that would be written through a link, any other kind of
// member, or a damaged archive ends the extraction with false. Permission
// bits are the archive's less the process's umask, never writable by group
// or others, without set-id bits; members written before a refusal stay.
// Several readers unpack at once, one per core (at most four), each its
// share of the members; a name given twice still ends as its last member.
// Everything written is flushed to the disk before it returns true, so
// that a stamp made afterwards never stands for files still in the cache.
bool extractZip(const QString& archive, const QString& destination);
