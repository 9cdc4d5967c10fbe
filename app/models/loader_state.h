#pragma once

// The outcome of a view's or a model's last load, as the loader views show
// it: still loading, loaded with data, loaded without data, or failed.

enum class LoaderState { Loading, Succeed, NoData, Failed };
