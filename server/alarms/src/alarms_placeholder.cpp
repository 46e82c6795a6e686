// Alarm evaluation and e-mail dispatch live in the other files of this folder.
