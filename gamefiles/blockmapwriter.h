#pragma once

#include "gamefiles/blockhasher.h"
#include "gamefiles/rollingchecksum.h"

#include <QByteArray>

// Works out a file's block map (BlockMap) from its bytes in one pass, in
// pieces of any size: what `vendramoria-tool manifest` writes beside each
// large file.
class BlockMapWriter final {
public:
    explicit BlockMapWriter(qint64 blockSize);

    void addData(const char* data, qint64 size); // in file order
    QByteArray result(); // the whole map, the last partial block included

private:
    void finishBlock();

    qint64 m_blockSize;
    BlockHasher m_strong;
    QByteArray m_block; // the current block's bytes so far
    QByteArray m_weak; // 4 bytes per finished block
    qint64 m_size = 0;
};
