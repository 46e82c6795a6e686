// The report renderer lives in the other files of this folder.
