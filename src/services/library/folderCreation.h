#pragma once

// Folder creation, entry properties, item info and publishing (the Library
// members are declared in library.h).
//
// A new folder is an item of the user's with a first revision whose document
// holds the name and the given entries, all under one replica: the new item's
// id at this installation. The item row is written first, then the document
// blob, then the revision; a failure after the item row leaves that row
// behind, named by nothing.
//
// The other operations here are edits of the folder that holds the entry,
// through the one update pipeline (folderUpdate.h). Those that give an item a
// new revision (changeInfo, publish, unpublish) make and store it inside the
// edit, once every check has passed, so a refusal writes nothing; a revision
// stored by a run that then lost its root write stays, named by no folder,
// and the rerun makes another.
