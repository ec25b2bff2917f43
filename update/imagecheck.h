#pragma once

#include <QByteArray>
#include <QString>
#include <QVector>

// Smallest FPGA image taken for a bitstream.
constexpr int MinFpgaImageSize = 1024;

// Empty when a CPU (cpu true) or FPGA image of this length lies where its phase may write: inside the flash,
// the CPU image below the FPGA area, every page number within the 16 bits that travel, and the whole image
// inside what the erase plan erases without the erase reaching past its own area. Otherwise a short reason
// for the user that names the limit. Every path that stages or flashes an image asks this first.
QString imageBoundsProblem(bool cpu, qint64 length, bool legacyErase);

// Empty when content is acceptable as a CPU (cpu true) or FPGA image for a device whose erase plan is
// legacyErase; else a short reason for the user.
QString imageProblem(const QByteArray &content, bool cpu, bool legacyErase);

// The same judgement on a file or ":/" resource; anything but a regular file, or an oversized one, is
// refused without being read.
QString imageFileProblem(const QString &path, bool cpu, bool legacyErase);
// Only what the erase plan decides, by the file's size, for a file whose content was judged before.
QString imageFileBoundsProblem(const QString &path, bool cpu, bool legacyErase);
// A chosen file that cannot be flashed, and why.
struct ImageRefusal
{
    QString path;
    bool cpu = true;
    QString reason;

    // "path: reason", the path as the user can read it.
    QString text() const;
};

// Both chosen files judged for one erase plan, the CPU image first; empty when both fit. contentJudged: their
// content was judged for every plan before, so only their sizes are judged here.
QVector<ImageRefusal> chosenImageRefusals(
    const QString &cpuPath, const QString &fpgaPath, bool legacyErase, bool contentJudged = false);
