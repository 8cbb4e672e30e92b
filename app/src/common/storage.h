#pragma once

#include <QByteArray>
#include <QString>

namespace brenvo {

// The agent's storage directory, decided anew at each call from the environment: APPDATA,
// then XDG_CONFIG_HOME, then HOME, else a new temporary directory whose name begins with
// `tempPrefix` (created at once).
QString defaultStorageDirectory(const QString &tempPrefix);

// `directory` + the platform's separator + `fileName`.
QString fileInDirectory(const QString &directory, const QString &fileName);

// Creates the directory and any missing parents, each owner-only from the moment it exists,
// then limits the directory itself to its owner. Returns an error text, empty on success.
QString createPrivateDirectory(const QString &directory);

// Limits an existing directory (0700) or file (0600) to its owner; no effect on Windows.
void restrictToOwner(const QString &path, bool isDirectory);

// Writes the whole file or nothing: a temporary file in the same directory, owner-only from
// creation, flushed to disk, renamed over the target, then the directory synced. A crash or
// a full disk leaves the previous file (or none). Returns an error text, empty on success.
QString writeFileAtomically(const QString &path, const QByteArray &contents);

} // namespace brenvo
