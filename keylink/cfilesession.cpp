/*
 * Records why a file transfer failed and passes each transfer's progress on as this session's
 * per-file progress, one relay at a time.
 */
#include "cfilesession.h"

#include "usbfiletransfer.h"

cFileSession::cFileSession(duplexInterface *link, QObject *parent) : cSession(link, parent) {}

void cFileSession::noteTransferFailure(const USBfileTransfer &transfer)
{
    if (transfer.failure() != ExchangeFailure::None)
        noteExchangeFailure(transfer.failure(), transfer.refusalCode());
}

void cFileSession::relayProgress(USBfileTransfer &transfer, int file, int files,
                                 const QString &name)
{
    // Drops the previous file's relay so that only this transfer reports. Each file starts at 0%.
    disconnect(relay);
    emit transferProgress(file, files, name, 0);
    relay = connect(&transfer, &USBfileTransfer::progress, this,
                    [this, file, files, name](int percent) {
                        emit transferProgress(file, files, name, percent);
                    });
}
