// The engine library is assembled from the folder libraries; this unit only gives it a source.
