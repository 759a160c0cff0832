#pragma once

// Folder creation (the Library members are declared in library.h).
//
// A new folder is an item of the user's with a first revision whose document
// holds the name and the given entries, all under one replica: the new item's
// id at this installation. The item row is written first, then the document
// blob, then the revision; a failure after the item row leaves that row
// behind, named by nothing.
