#!/usr/bin/env bash
# Puts the interface font, Source Sans 3 Regular, into a folder:
#   tools/resources/fetch_interface_font.sh OUTPUT_DIR
# writes OUTPUT_DIR/SourceSans3-Regular.ttf and its licence,
# OUTPUT_DIR/SourceSans3-LICENSE.txt (SIL Open Font License 1.1).
#
# The font comes from the npm package @expo-google-fonts/source-sans-3 at a
# fixed version, taken from npm's registry as the archive it publishes (no npm
# client needed). The archive and the font file are both checked against the
# checksums below before anything is used, so a changed upload fails the
# build instead of changing the program.
# A checked copy is kept in GRAVELUME_DOWNLOAD_CACHE (default
# ~/.cache/gravelume), so the registry is asked only once per machine.
set -euo pipefail

PACKAGE="@expo-google-fonts/source-sans-3"
VERSION="0.4.1"
ARCHIVE_URL="https://registry.npmjs.org/$PACKAGE/-/source-sans-3-$VERSION.tgz"
ARCHIVE_SHA256="eb41834f563921e19b18b40bc924b97110983aef800d9cb67b9186f546311828"
FONT_IN_ARCHIVE="package/400Regular/SourceSans3_400Regular.ttf"
FONT_SHA256="393fb5b878ceed04aebc34b097e853ae5138c51d0c34b496ce8e2b47e0d0b94a"
LICENSE_IN_ARCHIVE="package/LICENSE_FONT"

if [ $# -ne 1 ]; then
    echo "usage: $0 OUTPUT_DIR" >&2
    exit 2
fi
output="$1"
cache="${GRAVELUME_DOWNLOAD_CACHE:-${HOME:-/tmp}/.cache/gravelume}/source-sans-3-$VERSION"

sha256_of() {
    sha256sum "$1" | cut -d' ' -f1
}

if [ ! -f "$cache/SourceSans3-Regular.ttf" ] || [ ! -f "$cache/SourceSans3-LICENSE.txt" ] ||
    [ "$(sha256_of "$cache/SourceSans3-Regular.ttf")" != "$FONT_SHA256" ]; then
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    archive="$work/package.tgz"
    if ! curl -fsSL --retry 3 --max-filesize 20000000 -o "$archive" "$ARCHIVE_URL"; then
        echo "Could not fetch the interface font ($PACKAGE@$VERSION) from $ARCHIVE_URL" >&2
        exit 1
    fi
    if [ "$(sha256_of "$archive")" != "$ARCHIVE_SHA256" ]; then
        echo "The archive of $PACKAGE@$VERSION is missing or does not match its checksum" >&2
        exit 1
    fi
    tar -xzf "$archive" -C "$work" "$FONT_IN_ARCHIVE" "$LICENSE_IN_ARCHIVE"
    if [ "$(sha256_of "$work/$FONT_IN_ARCHIVE")" != "$FONT_SHA256" ]; then
        echo "The font file in $PACKAGE@$VERSION does not match its checksum" >&2
        exit 1
    fi
    mkdir -p "$cache"
    cp "$work/$LICENSE_IN_ARCHIVE" "$cache/SourceSans3-LICENSE.txt"
    # Renamed into place: a reader never sees half a file.
    cp "$work/$FONT_IN_ARCHIVE" "$cache/SourceSans3-Regular.ttf.tmp"
    mv "$cache/SourceSans3-Regular.ttf.tmp" "$cache/SourceSans3-Regular.ttf"
fi

mkdir -p "$output"
cp "$cache/SourceSans3-Regular.ttf" "$cache/SourceSans3-LICENSE.txt" "$output/"
