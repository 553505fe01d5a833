// Placeholder so the folder's library target exists; remove it once the folder has real sources.
