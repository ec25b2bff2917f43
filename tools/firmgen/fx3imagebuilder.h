#pragma once

#include <QByteArray>
#include <QVector>

#include <random>

// Lays out an FX3 boot image: header, sections, terminating record, checksum.
class Fx3ImageBuilder
{
public:
    struct Section
    {
        quint32 loadAddress;
        QVector<quint32> words;
    };

    void addSection(quint32 loadAddress, const QVector<quint32> &words);
    void setEntryPoint(quint32 address) { mEntryPoint = address; }
    QByteArray build() const;

    // Size of the finished image for sections of these word counts.
    static qsizetype imageSize(const QVector<qsizetype> &wordCounts);

private:
    QVector<Section> mSections;
    quint32 mEntryPoint = 0;
};
