// Store operations live in the other files of this folder.
