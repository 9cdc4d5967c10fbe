/*
 * Keeps a flat list of song rows for Qt views and moves it to a new song list with as few row
 * signals as it can. syncRows keeps the matching start and end (compared by pointer), overwrites
 * the middle without a signal, then removes or inserts the rest. A final dataChanged covers every
 * row, including the overwritten ones.
 */
#include "widget/song_item/song_row_list_model.h"

#include <algorithm>

int SongRowListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : int(m_rows.size());
}

SongPtr SongRowListModel::rowSong(int row) const {
  if (row < 0 || row >= m_rows.size()) return {};
  return m_rows.at(row);
}

void SongRowListModel::syncRows(const QList<SongPtr>& songs) {
  const qsizetype oldCount = m_rows.size();
  const qsizetype newCount = songs.size();
  const qsizetype shorter = std::min(oldCount, newCount);
  qsizetype head = 0;
  while (head < shorter && m_rows.at(head) == songs.at(head)) ++head;
  qsizetype tail = 0;
  // The tail may only use rows the head left over, so no row is counted twice. Example: old A B C
  // D, new A X D gives head 1 and tail 1, so row 1 becomes X and row 2 (C) is removed.
  while (tail < shorter - head && m_rows.at(oldCount - 1 - tail) == songs.at(newCount - 1 - tail))
    ++tail;
  const qsizetype oldMiddle = oldCount - head - tail;
  const qsizetype newMiddle = newCount - head - tail;
  const qsizetype replaced = std::min(oldMiddle, newMiddle);
  for (qsizetype i = 0; i < replaced; ++i) m_rows[head + i] = songs.at(head + i);
  if (oldMiddle > newMiddle) {
    const int first = int(head + replaced);
    const int last = int(head + oldMiddle - 1);
    beginRemoveRows({}, first, last);
    m_rows.remove(first, last - first + 1);
    endRemoveRows();
  } else if (newMiddle > oldMiddle) {
    const int first = int(head + replaced);
    const int last = int(head + newMiddle - 1);
    beginInsertRows({}, first, last);
    for (int i = first; i <= last; ++i) m_rows.insert(i, songs.at(i));
    endInsertRows();
  }
  if (!m_rows.isEmpty()) emit dataChanged(index(0), index(int(m_rows.size()) - 1));
}
